// What the timeline's canvas draws and when: the waveform peaks as they load, each clip's waveform
// kept as a bitmap, and a drawing after every change of what the canvas shows.
import { useEffect, useLayoutEffect, useMemo, useState, type RefObject } from 'react';
import { getBackend } from '../../client/backend';
import type { JobKind, ProjectView } from '../../client/contract';
import { oncePerFrame } from '../../stores/event-frames';
import type { SkinId } from '../../stores/settings';
import type { Translate } from '../../stores/translate';
import { drawTimeline, readCanvasColors, type TimelineScene } from './draw';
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

/** Sizes the canvas's bitmap for the device's pixel ratio; nothing when it already has that size. */
function fitBitmap(canvas: HTMLCanvasElement, width: number, height: number, ratio: number) {
  // Setting a bitmap's size allocates and clears the whole bitmap, at every playhead step and
  // progress line: it is set only when it changes.
  const pxW = Math.round(width * ratio);
  const pxH = Math.round(height * ratio);
  if (canvas.width === pxW && canvas.height === pxH) return;
  canvas.width = pxW;
  canvas.height = pxH;
  canvas.style.width = `${width}px`;
  canvas.style.height = `${height}px`;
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
  useLayoutEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas || !view || !ready) return;
    const ratio = window.devicePixelRatio || 1;
    fitBitmap(canvas, width, height, ratio);
    const ctx = canvas.getContext('2d');
    if (!ctx) return;
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    drawTimeline(ctx, {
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
      colors: readCanvasColors(),
      peaks: loader.cache,
      waveforms,
      text: { event: (n) => t('tl.event', { n }), analyzing: t('tl.analyzing'), notPrepared: t('tl.notPrepared') },
    });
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
