// What the timeline's canvas draws and when: the waveform peaks as they load, each clip's waveform
// kept as a bitmap, and a drawing after every change of what the canvas shows, of the parts it
// changes only when it changes little.
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type RefObject } from 'react';
import { getBackend } from '../../client/backend';
import type { JobKind, ProjectView } from '../../client/contract';
import { oncePerFrame } from '../../stores/event-frames';
import type { SkinId } from '../../stores/settings';
import type { Translate } from '../../stores/translate';
import { clipCover, drawTimeline, LABEL_FONT, readCanvasColors, type TimelineScene } from './draw';
import { RULER_H } from './geometry';
import { changedParts, drawnState, type Drawn, type Rect } from './redraw';
import { PeaksLoader } from './peaks';
import { WaveformCache } from './waveform-cache';

/** The shown project's peaks and waveform bitmaps; `version` counts the redraws that arrivals asked for. */
export interface ClipPeaks {
  loader: PeaksLoader;
  waveforms: WaveformCache;
  version: number;
}

/** Loads the peaks of the view's clips and keeps the bitmaps of those clips only. */
export function useClipPeaks(view: ProjectView | null): ClipPeaks {
  const [version, setVersion] = useState(0);
  // Peaks that arrive together are drawn in one redraw, at the next frame.
  const loader = useMemo(
    () =>
      new PeaksLoader(
        getBackend,
        oncePerFrame(() => setVersion((v) => v + 1)),
      ),
    [],
  );
  const waveforms = useMemo(() => new WaveformCache(), []);
  useEffect(() => {
    if (!view) return;
    void loader.load(view.project.id, view.clips);
    waveforms.keepOnly(new Set(view.clips.map((c) => c.id)));
  }, [loader, waveforms, view, view?.clips]);
  useEffect(() => () => loader.stop(), [loader]);
  return { loader, waveforms, version };
}

/** What the canvas shows, each a value whose change redraws it. */
export type CanvasInputs = Pick<
  TimelineScene,
  'width' | 'height' | 'zoom' | 'scrollX' | 'scrollY' | 'selectedClipId' | 'playhead' | 'waveMode'
> & {
  view: ProjectView | null;
  /** The running job's kind, and a sync's progress (0 for other jobs). */
  jobKind: JobKind | null;
  syncPct: number;
  /** Not read by the drawing, but a drop hover and a skin's colours change what it shows. */
  dragOver: boolean;
  skin: SkinId;
  /** False until the size is measured: a drawing at a guessed size would be thrown away at once. */
  ready: boolean;
};

/**
 * Sizes the canvas's bitmap for the device's pixel ratio; nothing when it already has that size.
 * True when it was sized, and so cleared.
 */
function fitBitmap(canvas: HTMLCanvasElement, width: number, height: number, ratio: number): boolean {
  // Setting a bitmap's size allocates and clears the whole bitmap, at every playhead step and
  // progress line: it is set only when it changes.
  const pxW = Math.round(width * ratio);
  const pxH = Math.round(height * ratio);
  if (canvas.width === pxW && canvas.height === pxH) return false;
  canvas.width = pxW;
  canvas.height = pxH;
  canvas.style.width = `${width}px`;
  canvas.style.height = `${height}px`;
  return true;
}

/**
 * Draws the scene's part r (CSS px) again: whole into a scratch bitmap of that part's size, then
 * onto the canvas. The browser then repaints that part only, where drawing the scene onto the
 * canvas under a clip would mark the whole canvas changed. The scratch bitmap's origin lies on a
 * whole device pixel of the canvas, so the part comes out as the whole drawing draws it (but for a
 * unit of a colour channel on an anti-aliased edge the part's border cuts through).
 */
function redrawPart(
  canvas: HTMLCanvasElement,
  scratch: HTMLCanvasElement,
  scene: TimelineScene,
  r: Rect,
  ratio: number,
) {
  const x0 = Math.max(0, Math.floor(r.x * ratio));
  const y0 = Math.max(0, Math.floor(r.y * ratio));
  const x1 = Math.min(canvas.width, Math.ceil((r.x + r.w) * ratio));
  const y1 = Math.min(canvas.height, Math.ceil((r.y + r.h) * ratio));
  const ctx = canvas.getContext('2d');
  if (x1 <= x0 || y1 <= y0 || !ctx) return;
  scratch.width = x1 - x0;
  scratch.height = y1 - y0;
  const part = scratch.getContext('2d');
  if (!part) return;
  part.setTransform(ratio, 0, 0, ratio, -x0, -y0);
  drawTimeline(part, scene);
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(x0, y0, x1 - x0, y1 - y0);
  ctx.drawImage(scratch, x0, y0);
}

/** The widest label of a clip still without peaks, px. */
function labelWidth(canvas: HTMLCanvasElement, text: TimelineScene['text']): number {
  const ctx = canvas.getContext('2d');
  if (!ctx) return 0;
  ctx.font = LABEL_FONT;
  return Math.max(ctx.measureText(text.analyzing).width, ctx.measureText(text.notPrepared).width);
}

/**
 * How many times the page's web fonts have finished loading. The canvas writes its text with a
 * fallback face while a font is still on its way and is not told when it arrives: it draws again.
 */
function useFontLoads(): number {
  const [loads, setLoads] = useState(0);
  useEffect(() => {
    const fonts = typeof document !== 'undefined' ? document.fonts : undefined;
    if (!fonts) return;
    const done = () => setLoads((n) => n + 1);
    fonts.addEventListener('loadingdone', done);
    return () => fonts.removeEventListener('loadingdone', done);
  }, []);
  return loads;
}

/** Draws the timeline into the canvas before the browser paints, again after each change of its inputs. */
export function useCanvasDrawing(
  canvasRef: RefObject<HTMLCanvasElement | null>,
  inputs: CanvasInputs,
  peaks: ClipPeaks,
  t: Translate,
) {
  const { width, height, view, zoom, scrollX, scrollY, selectedClipId, jobKind, syncPct, playhead, waveMode } = inputs;
  const { dragOver, skin, ready } = inputs;
  const { loader, waveforms, version } = peaks;
  const fontLoads = useFontLoads();
  const drawn = useRef<Drawn | null>(null);
  const scratch = useRef<HTMLCanvasElement | null>(null);
  useLayoutEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas || !view || !ready) return;
    const ratio = window.devicePixelRatio || 1;
    const sized = fitBitmap(canvas, width, height, ratio);
    const ctx = canvas.getContext('2d');
    if (!ctx) return;
    const colors = readCanvasColors();
    const scene: TimelineScene = {
      width,
      height,
      view,
      zoom,
      scrollX,
      scrollY,
      selectedClipId,
      job: jobKind === null ? null : { kind: jobKind, pct: syncPct },
      playhead,
      waveMode,
      colors,
      peaks: loader.cache,
      waveforms,
      text: { event: (n) => t('tl.event', { n }), analyzing: t('tl.analyzing'), notPrepared: t('tl.notPrepared') },
    };
    const whole = [
      // The view's rows, not the view: a rename or a re-read that changed no clip draws nothing.
      ...[width, height, ratio, view.clips, view.tracks, zoom, scrollX, scrollY, selectedClipId, jobKind, waveMode],
      ...[dragOver, skin],
      ...[t, fontLoads, Object.values(colors).join()],
    ];
    const next = drawnState(scene, whole, loader.cache);
    let label: number | null = null;
    const parts = sized
      ? 'whole'
      : changedParts(drawn.current, next, RULER_H, (id) =>
          clipCover(scene, id, (label ??= labelWidth(canvas, scene.text))),
        );
    drawn.current = next;
    if (parts === 'whole') {
      ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
      drawTimeline(ctx, scene);
      return;
    }
    scratch.current ??= document.createElement('canvas');
    for (const r of parts) redrawPart(canvas, scratch.current, scene, r, ratio);
  }, [
    canvasRef,
    width,
    height,
    view,
    zoom,
    scrollX,
    scrollY,
    selectedClipId,
    jobKind,
    syncPct,
    dragOver,
    playhead,
    waveMode,
    skin,
    ready,
    t,
    version,
    fontLoads,
    loader,
    waveforms,
  ]);
}
