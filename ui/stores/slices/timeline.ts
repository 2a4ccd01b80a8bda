// The timeline's view: zoom in pixels per second, horizontal scroll in pixels, and the width of
// the canvas as the user sees it beside the panels, which bounds zooming out and scrolling and
// which fit fills.
import type { AppState } from '../app';
import { clipStart, fitZoom, maxScrollX } from '../project-helpers';
import type { AppSlice } from './context';

export interface TimelineSlice {
  zoom: number;
  scrollX: number;
  /** The canvas width visible beside the header column and the panels, CSS px; null until measured. */
  canvasWidth: number | null;
  setZoom(zoom: number, anchorX?: number): void;
  /** Zooms as setZoom does, keeping the playhead in place, else the selected clip, else the canvas's centre. */
  zoomTo(zoom: number): void;
  setScroll(x: number): void;
  /** A new visible width; a view that showed the whole timeline goes on showing it. */
  setCanvasWidth(width: number): void;
  /** Zooms so that the whole timeline fills the visible width, from its start. */
  fitTimeline(): void;
}

export const ZOOM_MIN = 0.05;
export const ZOOM_MAX = 400;

const clampZoom = (zoom: number) => Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, zoom));

/** The zoom at which the whole timeline fills the visible width, or null (nothing measured or to fit). */
function wholeZoom(s: AppState): number | null {
  if (s.canvasWidth === null) return null;
  const fit = fitZoom(s.canvasWidth, s.view?.clips ?? []);
  return fit === null ? null : clampZoom(fit);
}

/** Whether the view shows the whole timeline as fit left it. */
function showsWhole(s: AppState): boolean {
  const whole = wholeZoom(s);
  return whole !== null && s.scrollX === 0 && Math.abs(s.zoom - whole) <= whole * 1e-9;
}

/** Canvas x that a zoom by keys or buttons keeps in place: the playhead, the selection or the centre. */
function keptX(s: AppState): number | undefined {
  const width = s.canvasWidth;
  if (width === null) return undefined;
  const playhead = s.playhead * s.zoom - s.scrollX;
  if (playhead >= 0 && playhead <= width) return playhead;
  const clips = s.view?.clips ?? [];
  const selected = clips.find((c) => c.id === s.selectedClipId);
  if (selected) {
    const x0 = clipStart(selected, clips) * s.zoom - s.scrollX;
    const left = Math.max(0, x0);
    const right = Math.min(width, x0 + Math.max(2, selected.duration_s * s.zoom));
    if (left <= right) return (left + right) / 2;
  }
  return width / 2;
}

export const createTimelineSlice = (): AppSlice<TimelineSlice> => (set, get) => {
  return {
    zoom: 12,
    scrollX: 0,
    canvasWidth: null,
    setZoom: (requested, anchorX) => {
      const s = get();
      // Zooming out stops where the whole timeline fills the visible width; a view already
      // zoomed out further stays where it is.
      const whole = wholeZoom(s);
      const least = whole === null ? ZOOM_MIN : Math.min(whole, s.zoom);
      const zoom = Math.min(ZOOM_MAX, Math.max(least, ZOOM_MIN, requested));
      let scrollX = s.scrollX;
      if (anchorX !== undefined) scrollX = Math.max(0, ((s.scrollX + anchorX) / s.zoom) * zoom - anchorX);
      // Never left past the timeline's end, where every track looks empty.
      if (s.canvasWidth !== null) scrollX = Math.min(scrollX, maxScrollX(s.view?.clips ?? [], zoom, s.canvasWidth));
      set({ zoom, scrollX });
    },
    zoomTo: (zoom) => {
      const s = get();
      s.setZoom(zoom, keptX(s));
    },
    setScroll: (x) => set({ scrollX: Math.max(0, x) }),
    setCanvasWidth: (width) => {
      const s = get();
      if (s.canvasWidth === width) return;
      const whole = showsWhole(s);
      set({ canvasWidth: width });
      if (whole) get().fitTimeline();
    },
    fitTimeline: () => {
      const zoom = wholeZoom(get());
      if (zoom !== null) set({ zoom, scrollX: 0 });
    },
  };
};
