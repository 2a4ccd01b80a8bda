// Draws the whole timeline canvas in one pass: ruler and grid, event markers, rows, clips with
// waveforms, outlines and badges, the sync veil and the playhead. All numbers are CSS px; the
// caller's context is scaled to device pixels. Lines sit on half pixels so 1 px strokes stay sharp.
import type { ClipRow, JobKind, ProjectView, SyncStatus } from '../../client/contract';
import type { WaveMode } from '../../stores/settings';
import { clipStart, drawingOrder } from '../../stores/project-helpers';
import {
  BADGE_MIN_W,
  clipBox,
  CLIP_RADIUS,
  DRIFT_MIN_W,
  eventMarkers,
  formatRulerTime,
  LOWERED_OFFSET,
  loweredClips,
  MIN_WAVEFORM_H,
  NAME_STRIP_H,
  NAME_STRIP_MIN_W,
  rowHeight,
  ROWS_TOP,
  RULER_H,
  rulerTicks,
  verticalThumb,
} from './geometry';
import { isMarkedUnsynced } from '../../stores/clip-status';
import type { Rect } from './redraw';
import type { WaveformBitmaps } from './waveform-cache';
import { fitText } from './fit-text';

/** The custom properties the canvas reads at every redraw. */
export const CANVAS_COLOR_NAMES = [
  'bg',
  'surface',
  'border',
  'border-strong',
  'ruler',
  'text',
  'text-faint',
  'waveform',
  'waveform-muted',
  'clip-video',
  'clip-audio',
  'clip-selected',
  'danger',
  'warning',
  'success',
  'on-warning',
  'on-danger',
  'playhead',
] as const;
export type CanvasColors = Record<(typeof CANVAS_COLOR_NAMES)[number], string>;

/** The colours of the skin shown now, from the root element's custom properties. */
export function readCanvasColors(root: Element = document.documentElement): CanvasColors {
  const style = getComputedStyle(root);
  const out = {} as CanvasColors;
  for (const name of CANVAS_COLOR_NAMES) out[name] = style.getPropertyValue(`--color-${name}`).trim();
  return out;
}

const MONO_FONT = '500 11px JetBrains Mono, ui-monospace, monospace';
export const LABEL_FONT = '500 11px Inter, system-ui, sans-serif';
const EVENT_FONT = '500 10px Inter, system-ui, sans-serif';
const SYNC_VEIL = 'rgba(91,156,255,.06)';
const NAME_STRIP_FILL = 'rgba(0,0,0,.35)';

/** Everything one redraw depends on. */
export interface TimelineScene {
  width: number;
  height: number;
  view: ProjectView;
  zoom: number;
  scrollX: number;
  /** Vertical scroll of the band and rows; the ruler and playhead stay put. */
  scrollY: number;
  selectedClipId: string | null;
  /** The running job's kind and progress, if any. */
  job: { kind: JobKind; pct: number } | null;
  playhead: number;
  waveMode: WaveMode;
  colors: CanvasColors;
  peaks: ReadonlyMap<string, Float32Array>;
  /** Each clip's waveform kept as a bitmap between redraws; drawn afresh each time without it. */
  waveforms?: WaveformBitmaps;
  /** Texts for "tl.event", "tl.analyzing" and "tl.notPrepared". */
  text: { event: (n: number) => string; analyzing: string; notPrepared: string };
}

/** The 2D context calls the drawing makes; a real canvas context satisfies it. */
export type DrawContext = Pick<
  CanvasRenderingContext2D,
  | 'fillStyle'
  | 'strokeStyle'
  | 'lineWidth'
  | 'globalAlpha'
  | 'font'
  | 'textBaseline'
  | 'textAlign'
  | 'fillRect'
  | 'beginPath'
  | 'moveTo'
  | 'lineTo'
  | 'quadraticCurveTo'
  | 'closePath'
  | 'fill'
  | 'stroke'
  | 'arc'
  | 'fillText'
  | 'measureText'
  | 'save'
  | 'restore'
  | 'clip'
  | 'rect'
  | 'setLineDash'
  | 'drawImage'
>;

/** A rounded rectangle path, clockwise from the top edge; squareBottom keeps the lower corners sharp. */
export function roundRectPath(
  ctx: DrawContext,
  x: number,
  y: number,
  w: number,
  h: number,
  radius: number,
  squareBottom = false,
) {
  const r = Math.max(0, Math.min(radius, w / 2, h / 2));
  ctx.beginPath();
  ctx.moveTo(x + r, y);
  ctx.lineTo(x + w - r, y);
  ctx.quadraticCurveTo(x + w, y, x + w, y + r);
  if (squareBottom) {
    ctx.lineTo(x + w, y + h);
    ctx.lineTo(x, y + h);
  } else {
    ctx.lineTo(x + w, y + h - r);
    ctx.quadraticCurveTo(x + w, y + h, x + w - r, y + h);
    ctx.lineTo(x + r, y + h);
    ctx.quadraticCurveTo(x, y + h, x, y + h - r);
  }
  ctx.lineTo(x, y + r);
  ctx.quadraticCurveTo(x, y, x + r, y);
  ctx.closePath();
}

function vline(ctx: DrawContext, x: number, y0: number, y1: number, color: string) {
  ctx.strokeStyle = color;
  ctx.lineWidth = 1;
  ctx.beginPath();
  ctx.moveTo(x, y0);
  ctx.lineTo(x, y1);
  ctx.stroke();
}

function hline(ctx: DrawContext, y: number, width: number, color: string) {
  ctx.strokeStyle = color;
  ctx.lineWidth = 1;
  ctx.beginPath();
  ctx.moveTo(0, y);
  ctx.lineTo(width, y);
  ctx.stroke();
}

/** The timeline position of every clip of a list, worked out once per list (a view's clips). */
const startsByList = new WeakMap<readonly ClipRow[], ReadonlyMap<string, number>>();
function clipStarts(clips: readonly ClipRow[]): ReadonlyMap<string, number> {
  let starts = startsByList.get(clips);
  if (!starts) {
    starts = new Map(clips.map((c) => [c.id, clipStart(c, clips)]));
    startsByList.set(clips, starts);
  }
  return starts;
}

/** Draws the scene whole onto the context, which is already scaled to device pixels. */
export function drawTimeline(ctx: DrawContext, s: TimelineScene) {
  const { width: W, height: H, colors } = s;
  ctx.globalAlpha = 1;
  ctx.setLineDash([]);
  ctx.fillStyle = colors.bg;
  ctx.fillRect(0, 0, W, H);
  drawRuler(ctx, s);

  // Band and rows scroll vertically under the fixed ruler.
  ctx.save();
  ctx.beginPath();
  ctx.rect(0, RULER_H, W, Math.max(0, H - RULER_H));
  ctx.clip();
  const dy = -s.scrollY;
  drawEventMarkers(ctx, s, dy);
  hline(ctx, ROWS_TOP - 0.5 + dy, W, colors.border);
  const rowH = rowHeight(s.view.tracks.length);
  const byTrack = new Map<string, ClipRow[]>();
  for (const clip of drawingOrder(s.view.clips, s.selectedClipId)) {
    const list = byTrack.get(clip.track_id);
    if (list) list.push(clip);
    else byTrack.set(clip.track_id, [clip]);
  }
  const starts = clipStarts(s.view.clips);
  const lowered = loweredClips(s.view.clips, s.selectedClipId);
  s.view.tracks.forEach((track, i) => {
    hline(ctx, ROWS_TOP + i * rowH + rowH - 0.5 + dy, W, colors.border);
    for (const clip of byTrack.get(track.id) ?? []) {
      const down = lowered.has(clip.id) ? LOWERED_OFFSET : 0;
      drawClip(ctx, s, clip, i, rowH, track.muted, dy + down, starts);
    }
  });
  ctx.restore();

  const thumb = verticalThumb(s.view.tracks.length, H, s.scrollY);
  if (thumb) {
    ctx.fillStyle = colors['border-strong'];
    roundRectPath(ctx, W - 6, thumb.top + 2, 4, Math.max(0, thumb.height - 4), 2);
    ctx.fill();
  }

  if (s.job?.kind === 'sync') {
    ctx.fillStyle = SYNC_VEIL;
    ctx.fillRect(0, RULER_H, veilWidth(s), H - RULER_H);
  }
  const px = playheadX(s);
  if (px >= 0 && px <= W) {
    vline(ctx, px, 0, H, colors.playhead);
    ctx.fillStyle = colors.playhead;
    ctx.beginPath();
    ctx.moveTo(px - 6, 0);
    ctx.lineTo(px + 6, 0);
    ctx.lineTo(px, 8);
    ctx.closePath();
    ctx.fill();
  }
}

/** The playhead line's x, on a half pixel; the marker above it spreads 6 px to each side. */
export function playheadX(s: Pick<TimelineScene, 'playhead' | 'zoom' | 'scrollX'>): number {
  return Math.round(s.playhead * s.zoom - s.scrollX) + 0.5;
}

/** The width of a running sync's veil; 0 for any other job. */
export function veilWidth(s: Pick<TimelineScene, 'job' | 'width'>): number {
  return s.job?.kind === 'sync' ? s.width * s.job.pct : 0;
}

/**
 * What a clip's drawing covers: its box, 2 px around for the selection's outline, and to the right
 * as far as the label of a clip still without peaks reaches (labelWidth, px). Null for a clip
 * the view does not hold.
 */
export function clipCover(
  s: Pick<TimelineScene, 'view' | 'zoom' | 'scrollX' | 'scrollY' | 'selectedClipId'>,
  clipId: string,
  labelWidth: number,
): Rect | null {
  const clip = s.view.clips.find((c) => c.id === clipId);
  const trackIndex = clip ? s.view.tracks.findIndex((t) => t.id === clip.track_id) : -1;
  if (!clip || trackIndex < 0) return null;
  const rowH = rowHeight(s.view.tracks.length);
  const box = clipBox(clip, s.view.clips, trackIndex, rowH, s.zoom, s.scrollX, clipStarts(s.view.clips).get(clip.id));
  const down = loweredClips(s.view.clips, s.selectedClipId).has(clip.id) ? LOWERED_OFFSET : 0;
  const top = box.top - s.scrollY + down;
  return { x: box.x0 - 2, y: top - 2, w: Math.max(box.w, 6 + labelWidth) + 4, h: box.height + 4 };
}

function drawRuler(ctx: DrawContext, s: TimelineScene) {
  const { width: W, height: H, colors } = s;
  ctx.fillStyle = colors.surface;
  ctx.fillRect(0, 0, W, RULER_H);
  hline(ctx, RULER_H - 0.5, W, colors.border);
  ctx.font = MONO_FONT;
  ctx.textBaseline = 'top';
  ctx.textAlign = 'left';
  for (const { t, x } of rulerTicks(s.zoom, s.scrollX, W)) {
    const q = Math.round(x) + 0.5;
    vline(ctx, q, 6, RULER_H, colors.ruler);
    ctx.fillStyle = colors.ruler;
    ctx.fillText(formatRulerTime(t), q + 4, 5);
    vline(ctx, q, RULER_H, H, colors.border);
  }
}

function drawEventMarkers(ctx: DrawContext, s: TimelineScene, dy: number) {
  const markers = eventMarkers(s.view.clips);
  if (markers.length === 0) return;
  ctx.font = EVENT_FONT;
  ctx.textBaseline = 'top';
  ctx.textAlign = 'left';
  for (const m of markers) {
    const x = Math.round(m.start * s.zoom - s.scrollX - s.zoom) + 0.5;
    ctx.setLineDash([4, 4]);
    vline(ctx, x, RULER_H, s.height, s.colors['border-strong']);
    ctx.setLineDash([]);
    ctx.fillStyle = s.colors['text-faint'];
    ctx.fillText(s.text.event(m.n), x + 6, RULER_H + 4 + dy);
  }
}

/** The badge at a clip's top right per sync status: a warning for a place by clock, else danger. */
const STATUS_BADGES: Partial<Record<SyncStatus, { text: string; font: string; warning: boolean }>> = {
  by_clock: { text: '±1', font: '700 9px Inter, system-ui, sans-serif', warning: true },
  failed: { text: '!', font: '700 10px Inter, system-ui, sans-serif', warning: false },
  no_audio: { text: '!', font: '700 10px Inter, system-ui, sans-serif', warning: false },
  too_short: { text: '<3s', font: '700 10px Inter, system-ui, sans-serif', warning: false },
};

function drawClip(
  ctx: DrawContext,
  s: TimelineScene,
  clip: ClipRow,
  trackIndex: number,
  rowH: number,
  muted: boolean,
  dy: number,
  starts: ReadonlyMap<string, number>,
) {
  const { colors } = s;
  const W = s.width;
  const box = clipBox(clip, s.view.clips, trackIndex, rowH, s.zoom, s.scrollX, starts.get(clip.id));
  const { x0, w, height } = box;
  const top = box.top + dy;
  if (x0 + w < 0 || x0 > W) return;
  ctx.globalAlpha = muted ? 0.5 : 1;
  roundRectPath(ctx, x0, top, w, height, CLIP_RADIUS);
  ctx.fillStyle = clip.kind === 'video' ? colors['clip-video'] : colors['clip-audio'];
  ctx.fill();

  const strip = w > NAME_STRIP_MIN_W;
  // In low rows the name strip lies over the waveform, which keeps the clip's height.
  const beside = strip && height - 24 >= MIN_WAVEFORM_H;
  const areaTop = beside ? top + 21 : top + 3;
  const areaH = beside ? height - 24 : height - 6;
  const peaks = s.peaks.get(clip.id);
  if (peaks && areaH > 6) {
    drawWaveform(ctx, s, clip.id, peaks, { x0, w, top: areaTop, height: areaH }, muted);
  } else if (!peaks && !clip.prepared && clip.has_audio) {
    ctx.fillStyle = colors['waveform-muted'];
    ctx.font = LABEL_FONT;
    ctx.textBaseline = 'top';
    ctx.textAlign = 'left';
    const label = s.job?.kind === 'prepare' ? s.text.analyzing : s.text.notPrepared;
    ctx.fillText(fitText(ctx, label, w - 12), x0 + 6, areaTop + 2);
  }

  if (strip) {
    roundRectPath(ctx, x0, top, w, NAME_STRIP_H, CLIP_RADIUS, true);
    ctx.fillStyle = NAME_STRIP_FILL;
    ctx.fill();
    ctx.save();
    ctx.beginPath();
    ctx.rect(x0 + 4, top, Math.max(0, w - 28), NAME_STRIP_H);
    ctx.clip();
    ctx.fillStyle = colors.text;
    ctx.font = LABEL_FONT;
    ctx.textBaseline = 'middle';
    ctx.textAlign = 'left';
    // Up to the badge's room at the right end.
    ctx.fillText(fitText(ctx, clip.display_name, w - 30), x0 + 6, top + 10);
    ctx.restore();
  }

  const failed = isMarkedUnsynced(clip);
  if (clip.id === s.selectedClipId || failed) {
    const selected = clip.id === s.selectedClipId;
    ctx.lineWidth = selected ? 2 : 1;
    ctx.strokeStyle = selected ? colors['clip-selected'] : colors.danger;
    roundRectPath(ctx, x0 + 0.5, top + 0.5, w - 1, height - 1, CLIP_RADIUS);
    ctx.stroke();
  }

  if (w > BADGE_MIN_W) {
    const mark = STATUS_BADGES[clip.sync_status];
    const badge = mark
      ? mark.warning
        ? { fill: colors.warning, ink: colors['on-warning'], text: mark.text, font: mark.font }
        : { fill: colors.danger, ink: colors['on-danger'], text: mark.text, font: mark.font }
      : null;
    if (badge) {
      const cx = x0 + w - 10;
      const cy = top + 10;
      ctx.fillStyle = badge.fill;
      ctx.beginPath();
      ctx.arc(cx, cy, 8, 0, Math.PI * 2);
      ctx.fill();
      ctx.fillStyle = badge.ink;
      ctx.font = badge.font;
      ctx.textAlign = 'center';
      ctx.textBaseline = 'middle';
      ctx.fillText(badge.text, cx, cy);
      ctx.textAlign = 'left';
    }
  }

  // A correction that is due but not in effect shows its mark crossed out, in the warning colour.
  const uncorrected = !clip.drift_corrected && !!clip.drift_error;
  if ((clip.drift_corrected || uncorrected) && w > DRIFT_MIN_W) {
    // On a plate of its own: the waveform runs through this corner.
    ctx.fillStyle = colors.surface;
    roundRectPath(ctx, x0 + 3, top + height - 16, 14, 13, 3);
    ctx.fill();
    ctx.fillStyle = uncorrected ? colors.warning : colors.success;
    ctx.font = '700 11px Inter, system-ui, sans-serif';
    ctx.textBaseline = 'top';
    ctx.textAlign = 'left';
    ctx.fillText('~', x0 + 6, top + height - 14);
    if (uncorrected) {
      ctx.strokeStyle = colors.warning;
      ctx.lineWidth = 1.5;
      ctx.beginPath();
      ctx.moveTo(x0 + 5, top + height - 4.5);
      ctx.lineTo(x0 + 15, top + height - 14.5);
      ctx.stroke();
    }
  }
  ctx.globalAlpha = 1;
  ctx.lineWidth = 1;
}

/**
 * Builds the waveform's path, a column per pixel from column `first` up to (not including) `end`
 * of a clip whose left edge is at x0, and strokes it once; an odd trailing value is no pair and
 * is ignored.
 */
export function strokeWaveform(
  ctx: DrawContext,
  p: Float32Array,
  area: { x0: number; w: number; top: number; height: number },
  waveMode: WaveMode,
  columns: { first: number; end: number },
  color: string,
) {
  const n = Math.floor(p.length / 2);
  if (n === 0) return;
  const { x0, w, top: areaTop, height: areaH } = area;
  ctx.beginPath();
  const bottom = areaTop + areaH - 0.5;
  const middle = areaTop + areaH / 2;
  for (let c = columns.first; c < columns.end; c++) {
    const a = Math.floor((c / w) * n);
    const b = Math.max(a + 1, Math.floor(((c + 1) / w) * n));
    let lo = 1;
    let hi = -1;
    for (let k = a; k < b && k < n; k++) {
      lo = Math.min(lo, p[2 * k]);
      hi = Math.max(hi, p[2 * k + 1]);
    }
    if (hi < lo) continue;
    const x = x0 + c + 0.5;
    if (waveMode === 'stereo') {
      ctx.moveTo(x, middle - (hi * areaH) / 2);
      ctx.lineTo(x, middle - (lo * areaH) / 2);
    } else {
      const amplitude = Math.max(Math.abs(lo), Math.abs(hi));
      ctx.moveTo(x, bottom);
      ctx.lineTo(x, bottom - Math.max(1, amplitude * (areaH - 1)));
    }
  }
  ctx.lineWidth = 1;
  ctx.strokeStyle = color;
  ctx.stroke();
}

/**
 * The clip's waveform: the cached bitmap of the whole clip when the scene has a cache that keeps
 * one for it, else one path over the on-canvas columns, clipped to the waveform area.
 */
function drawWaveform(
  ctx: DrawContext,
  s: TimelineScene,
  clipId: string,
  p: Float32Array,
  area: { x0: number; w: number; top: number; height: number },
  muted: boolean,
) {
  const W = s.width;
  const { x0, w, top, height } = area;
  if (Math.floor(p.length / 2) === 0) return;
  const color = muted ? s.colors['waveform-muted'] : s.colors.waveform;
  const bitmap = s.waveforms?.bitmap(clipId, p, { w, height, waveMode: s.waveMode, color });
  if (bitmap) {
    ctx.drawImage(bitmap.image, Math.round(x0), top, bitmap.width, bitmap.height);
    return;
  }
  const left = Math.max(x0, 0);
  ctx.save();
  ctx.beginPath();
  ctx.rect(left, top, Math.max(0, Math.min(w, W - left)), height);
  ctx.clip();
  strokeWaveform(ctx, p, area, s.waveMode, { first: Math.max(0, Math.floor(-x0)), end: Math.min(w, W - x0) }, color);
  ctx.restore();
}
