// The timeline's view: zoom in pixels per second, horizontal scroll in pixels.
import type { AppSlice } from './context';

export interface TimelineSlice {
  zoom: number;
  scrollX: number;
  setZoom(zoom: number, anchorX?: number): void;
  setScroll(x: number): void;
}

export const ZOOM_MIN = 0.05;
export const ZOOM_MAX = 400;

export const createTimelineSlice = (): AppSlice<TimelineSlice> => (set, get) => {
  return {
    zoom: 12,
    scrollX: 0,
    setZoom: (requested, anchorX) => {
      const zoom = Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, requested));
      if (anchorX === undefined) {
        set({ zoom });
        return;
      }
      const t = (get().scrollX + anchorX) / get().zoom;
      set({ zoom, scrollX: Math.max(0, t * zoom - anchorX) });
    },
    setScroll: (x) => set({ scrollX: Math.max(0, x) }),
  };
};
