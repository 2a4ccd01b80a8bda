// The timeline's arithmetic: layout constants (CSS px), the time axis (x = t × zoom - scrollX,
// zoom in px per second, times in seconds), ruler steps and labels, the zoom slider's scale, fit,
// hit testing, event markers, peak normalising and the selected clip's line.
import type { ClipRow, ProjectView } from '../../client/contract';
import { clipStart, drawingOrder, topmostClip } from '../../stores/project-helpers';

export { FIT_MARGIN, fitZoom, maxScrollX, SCROLL_END_ROOM } from '../../stores/project-helpers';

export const TOOLBAR_H = 44;
export const HEADER_W = 220;
export const RULER_H = 24;
export const BAND_H = 72;
/** Where the first track row begins on the canvas. */
export const ROWS_TOP = RULER_H + BAND_H;
export const CLIP_INSET = 6;
export const CLIP_RADIUS = 4;
export const NAME_STRIP_H = 20;
/** Clips must be wider than these to show a name strip, a badge or a drift mark. */
export const NAME_STRIP_MIN_W = 60;
export const BADGE_MIN_W = 24;
export const DRIFT_MIN_W = 40;
/** The least waveform height beside a name strip; lower clips draw the strip over the waveform. */
export const MIN_WAVEFORM_H = 16;
export const RULER_MIN_SPACING = 80;
export const FOLLOW_MARGIN = 40;
export const ZOOM_SLIDER_MIN = 0.05;
export const ZOOM_SLIDER_MAX = 400;
/** Body size before the first measurement. */
export const DEFAULT_BODY = { w: 800, h: 300 };

/** Row height: 72, or 44 once the project has more than six tracks. */
export function rowHeight(trackCount: number): number {
  return trackCount > 6 ? 44 : 72;
}

/** Height of the band and every row: what the shared vertical scroll spans. */
export function contentHeight(trackCount: number): number {
  return ROWS_TOP + trackCount * rowHeight(trackCount);
}

/** The largest vertical scroll that still fills the body. */
export function maxScrollY(trackCount: number, bodyH: number): number {
  return Math.max(0, contentHeight(trackCount) - bodyH);
}

/** The scroll thumb at the canvas's right edge while the rows overflow the body, or null. */
export function verticalThumb(
  trackCount: number,
  bodyH: number,
  scrollY: number,
): { top: number; height: number } | null {
  const content = contentHeight(trackCount);
  if (content <= bodyH) return null;
  const rail = bodyH - RULER_H;
  return { top: RULER_H + (scrollY / content) * rail, height: Math.max(16, (bodyH / content) * rail) };
}

export const RULER_STEPS_S = [0.04, 0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 1800, 3600] as const;

/** The smallest ruler step that leaves at least 80 px between labels. */
export function rulerStep(zoom: number): number {
  return RULER_STEPS_S.find((s) => s * zoom >= RULER_MIN_SPACING) ?? 3600;
}

/** "mm:ss", "mm:ss.s" or "h:mm:ss(.s)"; t is taken to the hundredth first so sums of steps read right. */
export function formatRulerTime(t: number): string {
  const cs = Math.max(0, Math.round(t * 100));
  const hours = Math.floor(cs / 360000);
  const minutes = Math.floor((cs % 360000) / 6000);
  const secondsCs = cs % 6000;
  const seconds =
    secondsCs % 100 === 0
      ? String(secondsCs / 100).padStart(2, '0')
      : (Math.min(599, Math.round(secondsCs / 10)) / 10).toFixed(1).padStart(4, '0');
  const mm = String(minutes).padStart(2, '0');
  return hours !== 0 ? `${hours}:${mm}:${seconds}` : `${mm}:${seconds}`;
}

export interface RulerTick {
  t: number;
  /** Canvas x, not yet snapped to the pixel grid. */
  x: number;
}

/** The ticks from the left edge to width W: t = k × step for whole k, never summed step by step. */
export function rulerTicks(zoom: number, scrollX: number, width: number): RulerTick[] {
  const step = rulerStep(zoom);
  const ticks: RulerTick[] = [];
  for (let k = Math.floor(scrollX / zoom / step); ; k++) {
    const t = k * step;
    const x = t * zoom - scrollX;
    if (x >= width) break;
    ticks.push({ t, x });
  }
  return ticks;
}

/** While playing: the scroll that brings the playhead back 40 px from the left once it leaves the view's safe span, else null. */
export function followScroll(playhead: number, zoom: number, scrollX: number, width: number): number | null {
  const x = playhead * zoom - scrollX;
  return x > width - FOLLOW_MARGIN || x < 0 ? Math.max(0, playhead * zoom - FOLLOW_MARGIN) : null;
}

/**
 * The scroll (px along one axis) that brings the span from start to end into a view `size` px
 * long now scrolled to `scroll`, moving as little as possible and leaving `margin` on the side
 * it comes in from. A span longer than the view stays put while some of it shows; else its start
 * comes to the margin.
 */
export function scrollToShow(start: number, end: number, scroll: number, size: number, margin: number): number {
  if (end - start > size - 2 * margin) return end > scroll && start < scroll + size ? scroll : start - margin;
  if (start - margin < scroll) return start - margin;
  if (end + margin > scroll + size) return end + margin - size;
  return scroll;
}

const LN_MIN = Math.log(ZOOM_SLIDER_MIN);
const LN_SPAN = Math.log(ZOOM_SLIDER_MAX) - LN_MIN;

/** Slider position 0..100 of a zoom, on a logarithmic scale. */
export function zoomToSlider(zoom: number): number {
  return Math.round(((Math.log(zoom) - LN_MIN) / LN_SPAN) * 100);
}

export function sliderToZoom(position: number): number {
  return Math.exp(LN_MIN + (position / 100) * LN_SPAN);
}

export interface ClipBox {
  x0: number;
  w: number;
  top: number;
  height: number;
}

/**
 * A clip's rectangle on the canvas; top counts from the canvas top with the rows unscrolled. start,
 * when the caller has worked it out already, is the clip's `clipStart`.
 */
export function clipBox(
  clip: ClipRow,
  clips: readonly ClipRow[],
  trackIndex: number,
  rowH: number,
  zoom: number,
  scrollX: number,
  start = clipStart(clip, clips),
): ClipBox {
  return {
    x0: start * zoom - scrollX,
    w: Math.max(2, clip.duration_s * zoom),
    top: ROWS_TOP + trackIndex * rowH + CLIP_INSET,
    height: rowH - 2 * CLIP_INSET,
  };
}

/** How much lower a clip lying beneath another clip of its track is drawn, so its lower edge shows. */
export const LOWERED_OFFSET = 4;
/** Clips that share less time than this, s, do not overlap (as the export's lanes take it). */
const OVERLAP_TOLERANCE_S = 0.0005;

/**
 * The clips drawn beneath another clip of their own track that overlaps them in time. They are
 * drawn LOWERED_OFFSET px lower: a clip wholly covered by others still shows its lower edge.
 */
export function loweredClips(clips: readonly ClipRow[], selectedId: string | null): Set<string> {
  const rank = new Map(drawingOrder(clips, selectedId).map((c, i) => [c.id, i]));
  const byTrack = new Map<string, { id: string; start: number; end: number; rank: number }[]>();
  for (const c of clips) {
    const start = clipStart(c, clips);
    const list = byTrack.get(c.track_id) ?? [];
    list.push({ id: c.id, start, end: start + c.duration_s, rank: rank.get(c.id) ?? 0 });
    byTrack.set(c.track_id, list);
  }
  const lowered = new Set<string>();
  for (const list of byTrack.values()) {
    list.sort((a, b) => a.start - b.start);
    let open: typeof list = [];
    for (const c of list) {
      open = open.filter((o) => o.end - OVERLAP_TOLERANCE_S > c.start);
      for (const o of open) lowered.add(o.rank < c.rank ? o.id : c.id);
      open.push(c);
    }
  }
  return lowered;
}

export interface AxisState {
  zoom: number;
  scrollX: number;
  /** Vertical scroll of the band and rows, px. */
  scrollY: number;
}

/** The clip drawn on top under a canvas point (CSS px from the canvas's top left), or null. */
export function clipAt(
  view: ProjectView,
  axis: AxisState,
  x: number,
  y: number,
  selectedId: string | null = null,
): ClipRow | null {
  if (y < RULER_H) return null;
  const contentY = y + axis.scrollY;
  if (contentY < ROWS_TOP) return null;
  const rowH = rowHeight(view.tracks.length);
  const track = view.tracks[Math.floor((contentY - ROWS_TOP) / rowH)];
  if (!track) return null;
  const t = (x + axis.scrollX) / axis.zoom;
  const covering = view.clips.filter((c) => {
    if (c.track_id !== track.id) return false;
    const start = clipStart(c, view.clips);
    return start <= t && t <= start + c.duration_s;
  });
  // A press on the lower edge of a clip drawn beneath another one finds that clip; a press in
  // the row's inset finds the clip on top.
  const lowered = loweredClips(view.clips, selectedId);
  const rowTop = ROWS_TOP + view.tracks.indexOf(track) * rowH;
  const under = covering.filter((c) => {
    const top = rowTop + CLIP_INSET + (lowered.has(c.id) ? LOWERED_OFFSET : 0);
    return contentY >= top && contentY <= top + rowH - 2 * CLIP_INSET;
  });
  return topmostClip(under.length > 0 ? under : covering, selectedId);
}

export interface EventMarker {
  /** 2 for the second group in time, and so on. */
  n: number;
  /** The group's least offset, s. */
  start: number;
}

/** One marker per synchronisation group after the first, in order of each group's first clip. */
export function eventMarkers(clips: readonly ClipRow[]): EventMarker[] {
  const least = new Map<string, number>();
  for (const c of clips) {
    if (c.sync_group_id === null || c.sync_offset_s === null || c.sync_offset_s === undefined) continue;
    const seen = least.get(c.sync_group_id);
    if (seen === undefined || c.sync_offset_s < seen) least.set(c.sync_group_id, c.sync_offset_s);
  }
  // Map order is first appearance; the sort is stable, so equal starts keep it.
  return [...least.values()]
    .sort((a, b) => a - b)
    .slice(1)
    .map((start, i) => ({ n: i + 2, start }));
}

const PERCENTILE = 0.995;
const TARGET_LEVEL = 0.9;
const MAX_GAIN = 20;
const SAMPLE_TARGET = 20000;

/** Peaks scaled so that their 99.5th percentile sits at 0.9 (gain at most 20), clamped to -1..1. */
export function normalizePeaks(values: ArrayLike<number>): Float32Array {
  const n = values.length;
  const stride = Math.max(1, Math.floor(n / SAMPLE_TARGET));
  const sample: number[] = [];
  for (let i = 0; i < n; i += stride) {
    const v = Math.abs(values[i]);
    if (Number.isFinite(v)) sample.push(v);
  }
  sample.sort((a, b) => a - b);
  const p = sample.length === 0 ? 0 : sample[Math.min(sample.length - 1, Math.floor(sample.length * PERCENTILE))];
  const gain = p > 0.0001 ? Math.min(TARGET_LEVEL / p, MAX_GAIN) : 1;
  const out = new Float32Array(n);
  for (let i = 0; i < n; i++) {
    const v = values[i] * gain;
    out[i] = Number.isFinite(v) ? Math.min(1, Math.max(-1, v)) : 0;
  }
  return out;
}

/** Halves away from zero, unlike Math.round for negatives. */
export function roundHalfAway(v: number): number {
  return Math.sign(v) * Math.round(Math.abs(v));
}

/** A frame rate with two decimals, trailing zeros and point dropped: 25, 29.97, 23.98. */
export function fpsText(num: number, den: number): string {
  return (num / den).toFixed(2).replace(/0+$/, '').replace(/\.$/, '');
}

/** The clips in time order (equal starts keep view order), for Tab and Shift+Tab. */
export function clipsInTimeOrder(clips: readonly ClipRow[]): ClipRow[] {
  return clips
    .map((c, index) => ({ c, index, start: clipStart(c, clips) }))
    .sort((a, b) => a.start - b.start || a.index - b.index)
    .map((e) => e.c);
}

/** The clip Tab (1) or Shift+Tab (-1) selects, wrapping at either end. */
export function nextClipId(clips: readonly ClipRow[], selectedId: string | null, direction: 1 | -1): string | null {
  const order = clipsInTimeOrder(clips);
  if (order.length === 0) return null;
  const at = order.findIndex((c) => c.id === selectedId);
  if (at < 0) return order[direction > 0 ? 0 : order.length - 1].id;
  return order[(at + direction + order.length) % order.length].id;
}
