// What a change of the timeline's inputs repaints. Changed clips or tracks, a zoom, a scroll or a
// resize move everything, and the canvas is drawn whole. The frequent changes touch little: a
// sync's progress widens its veil by a strip, the playhead steps from one column to another, a
// clip's peaks arrive inside its box. Those parts alone are drawn again, so the browser repaints
// and the window sends a strip instead of the whole canvas at every progress line (at 3840x2160 a
// whole canvas is about 7 million pixels).
import { playheadX, veilWidth, type TimelineScene } from './draw';

/** A rectangle on the canvas, CSS px. */
export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

/** What one drawing of the canvas showed. */
export interface Drawn {
  /** Every input whose change moves the whole drawing, compared one by one by identity. */
  whole: readonly unknown[];
  width: number;
  height: number;
  veil: number;
  playhead: number;
  /** The peaks drawn, by clip id. */
  peaks: ReadonlyMap<string, Float32Array>;
}

/** The playhead's line and marker around its x. */
const PLAYHEAD_REACH = 8;
/** Above this share of the canvas, one whole drawing costs less than the parts. */
const WHOLE_SHARE = 0.5;
/** More parts than this are drawn as the rectangle around them. */
const MAX_PARTS = 4;

/** The state a drawing of this scene shows. */
export function drawnState(
  scene: Pick<TimelineScene, 'width' | 'height' | 'job' | 'playhead' | 'zoom' | 'scrollX'>,
  whole: readonly unknown[],
  peaks: ReadonlyMap<string, Float32Array>,
): Drawn {
  return {
    whole,
    width: scene.width,
    height: scene.height,
    veil: veilWidth(scene),
    playhead: playheadX(scene),
    peaks: new Map(peaks),
  };
}

/**
 * The parts of the canvas that differ between the drawing `before` and the drawing `next`: none,
 * a few rectangles, or "whole". `cover` gives what a clip's drawing covers on the next drawing.
 */
export function changedParts(
  before: Drawn | null,
  next: Drawn,
  rulerH: number,
  cover: (clipId: string) => Rect | null,
): Rect[] | 'whole' {
  if (!before || before.whole.length !== next.whole.length || before.whole.some((v, i) => !Object.is(v, next.whole[i])))
    return 'whole';
  const { width: W, height: H } = next;
  const parts: Rect[] = [];
  if (before.veil !== next.veil) {
    const x = Math.floor(Math.min(before.veil, next.veil)) - 1;
    parts.push({ x, y: rulerH, w: Math.ceil(Math.max(before.veil, next.veil)) + 1 - x, h: H - rulerH });
  }
  if (before.playhead !== next.playhead)
    for (const x of [before.playhead, next.playhead])
      parts.push({ x: Math.floor(x) - PLAYHEAD_REACH, y: 0, w: 2 * PLAYHEAD_REACH + 1, h: H });
  for (const id of before.peaks.keys()) if (!next.peaks.has(id)) return 'whole';
  for (const [id, peaks] of next.peaks) {
    if (before.peaks.get(id) === peaks) continue;
    const r = cover(id);
    if (r) parts.push(r);
  }
  const shown = parts.map((r) => clip(r, W, H)).filter((r): r is Rect => r !== null);
  const merged = shown.length > MAX_PARTS ? [around(shown)] : shown;
  const area = merged.reduce((sum, r) => sum + r.w * r.h, 0);
  return area > WHOLE_SHARE * W * H ? 'whole' : merged;
}

/** The part of r on a W x H canvas, or null. */
function clip(r: Rect, W: number, H: number): Rect | null {
  const x0 = Math.max(0, r.x);
  const y0 = Math.max(0, r.y);
  const x1 = Math.min(W, r.x + r.w);
  const y1 = Math.min(H, r.y + r.h);
  return x1 > x0 && y1 > y0 ? { x: x0, y: y0, w: x1 - x0, h: y1 - y0 } : null;
}

/** The rectangle around all of them. */
function around(rects: readonly Rect[]): Rect {
  const x0 = Math.min(...rects.map((r) => r.x));
  const y0 = Math.min(...rects.map((r) => r.y));
  const x1 = Math.max(...rects.map((r) => r.x + r.w));
  const y1 = Math.max(...rects.map((r) => r.y + r.h));
  return { x: x0, y: y0, w: x1 - x0, h: y1 - y0 };
}
