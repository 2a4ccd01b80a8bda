// The core's events reach the store at most once per animation frame: a burst of progress lines
// becomes one store change and one render, however slow the page's frames are under load, and the
// page never falls behind the core by more than the events of one frame. Each batch is timed from
// the moment the core sent its oldest event to the start of the frame after the one that applied
// it (the paint that shows it lies between), as the performance entry EVENT_TO_PAINT. After each
// batch the window hears EVENTS_APPLIED with the count of events applied so far, in the task whose
// render the next frame shows: what watches the window (the soak) marks that frame with it.
import type { EventMeta, JobDoneEvent, JobProgressEvent, Warning } from '../client/contract';

/** One event of the core, as the store applies it. */
export type CoreEvent =
  | { name: 'job:progress'; payload: JobProgressEvent }
  | { name: 'job:done'; payload: JobDoneEvent }
  | { name: 'media:warning'; payload: Warning };

/** The name of the performance entries that time each batch, in ms. */
export const EVENT_TO_PAINT = 'quillet:event-to-paint';

/**
 * The window event dispatched after each batch applied; its detail is the number of events this
 * queue has applied since the page loaded.
 */
export const EVENTS_APPLIED = 'quillet:events-applied';

/** A hidden window gets no animation frames; its events still reach the store after this, ms. */
export const HIDDEN_FLUSH_MS = 250;

/** The page's clock and frames (replaceable in tests). Times are ms on the performance clock. */
export interface Frames {
  /** Runs the callback once, at the next animation frame. */
  nextFrame(callback: () => void): void;
  /** Runs the callback once after ms; returns a function that cancels it. */
  after(ms: number, callback: () => void): () => void;
  now(): number;
  /** A wall-clock time (ms since the epoch) on the performance clock. */
  fromWallClock(ms: number): number;
  /** Records one batch's delay; what names its events. */
  record(start: number, end: number, what: string): void;
  /** Tells the window that `total` events have been applied so far. */
  applied(total: number): void;
}

const browserFrames: Frames = {
  nextFrame: (callback) => {
    if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => callback());
    else setTimeout(callback, 16);
  },
  after: (ms, callback) => {
    const id = setTimeout(callback, ms);
    return () => clearTimeout(id);
  },
  now: () => performance.now(),
  fromWallClock: (ms) => ms - performance.timeOrigin,
  record: (start, end, what) => {
    try {
      performance.measure(EVENT_TO_PAINT, { start: Math.max(0, start), end, detail: what });
    } catch {
      // A browser without the measure's options times nothing.
    }
  },
  applied: (total) => window.dispatchEvent(new CustomEvent(EVENTS_APPLIED, { detail: total })),
};

/** A queue whose push collects events and whose batches `apply` receives once per frame, in order. */
export function createFrameQueue(apply: (batch: CoreEvent[]) => void, frames: Frames = browserFrames) {
  let queue: CoreEvent[] = [];
  let oldest = Infinity;
  let applied = 0;
  let scheduled = false;
  let cancelTimer: () => void = () => {};

  const flush = () => {
    if (!scheduled) return;
    scheduled = false;
    cancelTimer();
    const batch = queue;
    const start = oldest;
    queue = [];
    oldest = Infinity;
    try {
      apply(batch);
      applied += batch.length;
      frames.applied(applied);
    } finally {
      const what = batch.map((e) => `${e.name} ${'kind' in e.payload ? e.payload.kind : e.payload.code}`).join(', ');
      frames.nextFrame(() => frames.record(start, frames.now(), what));
    }
  };

  return {
    push(event: CoreEvent, meta?: EventMeta) {
      queue.push(event);
      const sent = meta && Number.isFinite(meta.emittedAt) ? frames.fromWallClock(meta.emittedAt) : frames.now();
      oldest = Math.min(oldest, sent);
      if (scheduled) return;
      scheduled = true;
      frames.nextFrame(flush);
      cancelTimer = frames.after(HIDDEN_FLUSH_MS, flush);
    },
  };
}

/** A function that runs fn at the next animation frame, once however often it is called before. */
export function oncePerFrame(fn: () => void, frames: Pick<Frames, 'nextFrame'> = browserFrames): () => void {
  let pending = false;
  return () => {
    if (pending) return;
    pending = true;
    frames.nextFrame(() => {
      pending = false;
      fn();
    });
  };
}
