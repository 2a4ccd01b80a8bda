import { describe, expect, it, vi } from 'vitest';
import type { JobProgressEvent } from '../client/contract';
import { createFrameQueue, HIDDEN_FLUSH_MS, oncePerFrame, type CoreEvent, type Frames } from './event-frames';

/** Frames that run when the test says, on a clock the test moves. */
function manualFrames() {
  let frame: (() => void)[] = [];
  const timers: { at: number; fn: () => void }[] = [];
  const records: { start: number; end: number; what: string }[] = [];
  const applied: number[] = [];
  let now = 1000;
  const frames: Frames = {
    nextFrame: (callback) => frame.push(callback),
    after: (ms, fn) => {
      const timer = { at: now + ms, fn };
      timers.push(timer);
      return () => timers.splice(timers.indexOf(timer), 1);
    },
    now: () => now,
    fromWallClock: (ms) => ms - 1_700_000_000_000,
    record: (start, end, what) => records.push({ start, end, what }),
    applied: (total) => applied.push(total),
  };
  return {
    frames,
    records,
    applied,
    /** Moves the clock and runs one frame. */
    frame(ms = 16) {
      now += ms;
      const run = frame;
      frame = [];
      run.forEach((f) => f());
    },
    /** Moves the clock without a frame (a hidden window), running the timers due. */
    wait(ms: number) {
      now += ms;
      for (const t of timers.filter((x) => x.at <= now)) t.fn();
    },
  };
}

const progress = (job_id: string, pct: number): CoreEvent => ({
  name: 'job:progress',
  payload: { job_id, kind: 'prepare', phase: 'prepare', pct, message: 'prog.analyze', vars: null } as JobProgressEvent,
});

describe('the core events reach the store once per frame', () => {
  it('applies every event of a frame in one batch, in order, tells the count applied and times it to the frame after', () => {
    const clock = manualFrames();
    const apply = vi.fn();
    const queue = createFrameQueue(apply, clock.frames);
    // Sent 200 ms before they arrive, as on a busy machine.
    for (const pct of [0.1, 0.2, 0.3]) queue.push(progress('p', pct), { emittedAt: 1_700_000_000_000 + 800 });
    expect(apply).not.toHaveBeenCalled();
    expect(clock.applied).toEqual([]);
    clock.frame();
    expect(apply).toHaveBeenCalledTimes(1);
    expect(apply.mock.calls[0][0].map((e: CoreEvent) => (e.payload as JobProgressEvent).pct)).toEqual([0.1, 0.2, 0.3]);
    // In the frame that applied them, the count so far: the window's watcher marks that frame.
    expect(clock.applied).toEqual([3]);
    expect(clock.records).toEqual([]);
    clock.frame(100);
    expect(clock.records).toEqual([
      { start: 800, end: 1116, what: 'job:progress prepare, job:progress prepare, job:progress prepare' },
    ]);
    // The next event opens a new batch.
    queue.push(progress('p', 0.4));
    clock.frame();
    expect(apply).toHaveBeenCalledTimes(2);
    expect(clock.applied).toEqual([3, 4]);
  });

  it('tells no count for a batch the store failed to apply', () => {
    const clock = manualFrames();
    const queue = createFrameQueue(() => {
      throw new Error('store fault');
    }, clock.frames);
    queue.push(progress('p', 0.5));
    expect(() => clock.frame()).toThrow('store fault');
    expect(clock.applied).toEqual([]);
  });

  it('still applies the events of a hidden window, whose frames do not come', () => {
    const clock = manualFrames();
    const apply = vi.fn();
    const queue = createFrameQueue(apply, clock.frames);
    queue.push(progress('p', 0.5));
    clock.wait(HIDDEN_FLUSH_MS - 1);
    expect(apply).not.toHaveBeenCalled();
    clock.wait(1);
    expect(apply).toHaveBeenCalledTimes(1);
    expect(clock.applied).toEqual([1]);
    // The frame that finally comes has nothing left to apply.
    clock.frame();
    expect(apply).toHaveBeenCalledTimes(1);
  });

  it('runs a redraw once per frame however often it is asked for', () => {
    const clock = manualFrames();
    const redraw = vi.fn();
    const ask = oncePerFrame(redraw, clock.frames);
    ask();
    ask();
    ask();
    clock.frame();
    expect(redraw).toHaveBeenCalledTimes(1);
    ask();
    clock.frame();
    expect(redraw).toHaveBeenCalledTimes(2);
  });
});
