// The canvas under the pointer: the wheel (zoom with Ctrl, rows while they overflow, else time),
// a press (scrub on the ruler or with Alt, select a clip, play it on a double click), the drag of
// a scrub and the context menu that asks to remove a clip.
import { useEffect, useRef, type MouseEvent, type RefObject } from 'react';
import type { ProjectView } from '../../client/contract';
import { appStore } from '../../stores/app';
import { clipStart } from '../../stores/project-helpers';
import { clipAt, maxScrollX, RULER_H } from './geometry';

export interface CanvasPointer {
  onMouseDown(e: MouseEvent): void;
  onMouseMove(e: MouseEvent): void;
  onMouseUp(): void;
  onMouseLeave(): void;
  onContextMenu(e: MouseEvent): void;
}

/** The canvas's pointer handlers; its wheel listener is added while a project is shown. */
export function useCanvasPointer(
  canvasRef: RefObject<HTMLCanvasElement | null>,
  rowsRef: RefObject<HTMLDivElement | null>,
  view: ProjectView | null,
  topY: number,
): CanvasPointer {
  const scrubbing = useRef(false);
  // The canvas exists once a project is shown; its wheel listener is added then.
  const hasView = view !== null;

  // Native listener: React's wheel handlers are passive and cannot stop the page's own zoom.
  useEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas) return;
    const onWheel = (e: WheelEvent) => {
      const st = appStore.getState();
      if (e.ctrlKey || e.metaKey) {
        e.preventDefault();
        st.setZoom(e.deltaY < 0 ? st.zoom * 1.15 : st.zoom / 1.15, e.clientX - canvas.getBoundingClientRect().left);
        return;
      }
      // A vertical wheel moves the rows as over the header column while they overflow the body;
      // Shift or a sideways wheel, and a vertical one over rows that all fit, move the time axis.
      const rows = rowsRef.current;
      const overflow = rows !== null && rows.scrollHeight > rows.clientHeight;
      if (e.deltaX === 0 && !e.shiftKey && overflow) {
        e.preventDefault();
        rows.scrollTop += e.deltaY;
        return;
      }
      const x = st.scrollX + (e.deltaX !== 0 ? e.deltaX : e.deltaY);
      st.setScroll(Math.min(x, Math.max(st.scrollX, maxScrollX(st.view?.clips ?? [], st.zoom, canvas.clientWidth))));
    };
    canvas.addEventListener('wheel', onWheel, { passive: false });
    return () => canvas.removeEventListener('wheel', onWheel);
  }, [hasView, canvasRef, rowsRef]);

  const canvasPoint = (e: { clientX: number; clientY: number }) => {
    const r = canvasRef.current!.getBoundingClientRect();
    return { x: e.clientX - r.left, y: e.clientY - r.top };
  };
  const axis = () => ({ zoom: appStore.getState().zoom, scrollX: appStore.getState().scrollX, scrollY: topY });
  const onMouseDown = (e: MouseEvent) => {
    if (!view) return;
    const st = appStore.getState();
    const { x, y } = canvasPoint(e);
    if (y <= RULER_H || e.altKey) {
      scrubbing.current = true;
      st.setPlaying(false);
      st.setPlayhead((x + st.scrollX) / st.zoom);
      return;
    }
    // The second press of a double click plays the clip the first one selected, also when
    // selecting it scrolled it from under the pointer.
    const first = e.detail === 2 ? view.clips.find((c) => c.id === st.selectedClipId) : undefined;
    const hit = first ?? clipAt(view, axis(), x, y, st.selectedClipId);
    st.select(hit?.id ?? null);
    if (hit && e.detail === 2) {
      st.setPlayhead(clipStart(hit, view.clips));
      st.setPlaying(true);
    }
  };
  const onMouseMove = (e: MouseEvent) => {
    if (!scrubbing.current) return;
    const st = appStore.getState();
    st.setPlayhead(Math.max(0, (canvasPoint(e).x + st.scrollX) / st.zoom));
  };
  const endScrub = () => {
    scrubbing.current = false;
  };
  const onContextMenu = (e: MouseEvent) => {
    if (!view) return;
    const { x, y } = canvasPoint(e);
    const hit = clipAt(view, axis(), x, y, appStore.getState().selectedClipId);
    if (!hit) return;
    e.preventDefault();
    const st = appStore.getState();
    st.select(hit.id);
    st.askRemove('clip', hit.id);
  };
  return { onMouseDown, onMouseMove, onMouseUp: endScrub, onMouseLeave: endScrub, onContextMenu };
}
