import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { JobProgressEvent } from '../client/contract';
import { createAppStore } from './app';
import { fakeClient, view } from './test-fixtures';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const progress = (kind: JobProgressEvent['kind'], phase: string, pct: number, message: string): JobProgressEvent => ({
  job_id: `${kind}-1`,
  kind,
  phase,
  pct,
  message,
  vars: null,
});

// The core's events of one sync, in order: each step counts from 0 again.
const compare = [0, 0.25, 0.5, 1].map((p) => progress('sync', 'sync', p, 'prog.compare'));
const drift = [0, 0.5].map((p) => progress('sync', 'drift', p, 'prog.drift'));
const analysis = [0, 0.5, 1].map((p) => progress('sync', 'prepare', p, 'prog.analyzeFile'));
const load = progress('sync', 'load', 0, 'prog.loading');
const synced = progress('sync', 'sync', 1, 'prog.synced');

/** The percentages the steps bar and the status bar show after each event, applied one by one. */
async function shown(events: JobProgressEvent[], driftCorrection: boolean) {
  const client = fakeClient({ projectNew: vi.fn(async () => view([], [], { drift_correction: driftCorrection })) });
  const store = createAppStore(async () => client);
  await store.getState().init();
  return events.map((e) => {
    store.getState().onJobProgress(e);
    return Math.round(store.getState().job!.pct * 100);
  });
}

describe("a job's progress as shown", () => {
  it.each([
    // what the sync does, drift correction on, the percentages shown
    ['compares and corrects drift', true, [load, ...compare, ...drift, synced], [0, 0, 18, 35, 70, 70, 85, 100]],
    ['compares only, drift correction on', true, [load, ...compare, synced], [0, 0, 18, 35, 70, 100]],
    ['compares only, drift correction off', false, [load, ...compare, synced], [0, 0, 25, 50, 100, 100]],
    [
      'analyses, compares and corrects drift',
      true,
      [...analysis, load, ...compare, ...drift, synced],
      [0, 25, 50, 50, 50, 59, 68, 85, 85, 93, 100],
    ],
  ])('a sync that %s never goes back', async (_what, driftOn, events, percents) => {
    const out = await shown(events, driftOn);
    expect(out).toEqual(percents);
    expect(out).toEqual([...out].sort((a, b) => a - b));
  });

  it("an export's first file written does not undo its timeline step", async () => {
    const events = [
      progress('export', 'export', 0.1, 'prog.buildTimeline'),
      progress('export', 'export', 1 / 20, 'prog.writeFile'),
      progress('export', 'export', 3 / 20, 'prog.writeFile'),
    ];
    expect(await shown(events, true)).toEqual([10, 10, 15]);
  });

  it('the next sync starts again from 0', async () => {
    const store = createAppStore(async () => fakeClient());
    await store.getState().init();
    for (const e of [load, ...compare, synced]) store.getState().onJobProgress(e);
    await store.getState().onJobDone({ job_id: 'sync-1', kind: 'sync', ok: true, error: null, cancelled: false });
    store.getState().onJobProgress({ ...load, job_id: 'sync-2' });
    expect(store.getState().job?.pct).toBe(0);
  });
});
