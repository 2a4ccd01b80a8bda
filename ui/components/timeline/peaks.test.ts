import { describe, expect, it, vi } from 'vitest';
import { clip } from '../../stores/test-fixtures';
import { PeaksLoader, type PeaksSource } from './peaks';

/** A source whose answers the test releases one by one. */
function heldSource() {
  const pending: { clipId: string; answer: (v: Float32Array) => void; fail: (e: unknown) => void }[] = [];
  const clipPeaks = vi.fn(
    (_projectId: string, clipId: string) =>
      new Promise<Float32Array>((answer, fail) => pending.push({ clipId, answer, fail })),
  );
  const source: PeaksSource = { clipPeaks };
  return { source, clipPeaks, pending };
}
const flush = () => new Promise((r) => setTimeout(r, 0));
const peaks = new Float32Array([-0.5, 0.5]);

describe('PeaksLoader', () => {
  it('asks for one prepared clip at a time, skips unprepared and cached ones, and keeps no empty answer', async () => {
    const { source, clipPeaks, pending } = heldSource();
    const stored = vi.fn();
    const loader = new PeaksLoader(async () => source, stored);
    const clips = [clip('a', 't'), clip('raw', 't', { prepared: false }), clip('b', 't'), clip('c', 't')];
    const pass = loader.load('p', clips);
    await flush();
    expect(pending.map((p) => p.clipId)).toEqual(['a']);
    pending[0].answer(peaks);
    await flush();
    expect(pending.map((p) => p.clipId)).toEqual(['a', 'b']);
    pending[1].answer(new Float32Array());
    await flush();
    pending[2].answer(peaks);
    await pass;
    expect([...loader.cache.keys()]).toEqual(['a', 'c']);
    expect(stored).toHaveBeenCalledTimes(2);
    // The next pass asks again only for what is missing.
    void loader.load('p', clips);
    await flush();
    expect(clipPeaks.mock.calls.slice(3).map((c) => c[1])).toEqual(['b']);
  });

  it('a superseded pass stores nothing and asks no further', async () => {
    const { source, pending } = heldSource();
    const loader = new PeaksLoader(
      async () => source,
      () => {},
    );
    const first = loader.load('p', [clip('a', 't'), clip('b', 't')]);
    await flush();
    const second = loader.load('p', [clip('a', 't'), clip('b', 't')]);
    await flush();
    pending[0].answer(peaks); // the first pass's answer
    await first;
    expect(loader.cache.size).toBe(0);
    expect(pending.map((p) => p.clipId)).toEqual(['a', 'a']);
    loader.stop();
    pending[1].answer(peaks);
    await second;
    expect(loader.cache.size).toBe(0);
    expect(pending).toHaveLength(2);
  });

  it('a failed request ends the pass; the remaining clips wait for the next one', async () => {
    const { source, pending } = heldSource();
    const loader = new PeaksLoader(
      async () => source,
      () => {},
    );
    const pass = loader.load('p', [clip('a', 't'), clip('b', 't')]);
    await flush();
    pending[0].fail('err.io');
    await pass;
    expect(pending).toHaveLength(1);
    expect(loader.cache.size).toBe(0);
  });
});
