// The central view: the toolbar (TimelineToolbar), the header column of track rows and the canvas
// with ruler, clips and playhead, whose pointer handling is useCanvasPointer and whose drawing is
// useCanvasDrawing. Zoom, scroll, playhead and selection live in the main store; the view keeps
// its size and the vertical scroll it shares between the header column and the canvas.
import {
  memo,
  useCallback,
  useDeferredValue,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type RefObject,
} from 'react';
import { flushSync } from 'react-dom';
import { useShallow } from 'zustand/react/shallow';
import type { ClipRow, TrackRow } from '../../client/contract';
import { appStore, useAppStore } from '../../stores/app';
import { settingsStore, useSettingsStore } from '../../stores/settings';
import { useTranslate, type Translate } from '../../stores/translate';
import { DropOverlay } from '../DropOverlay';
import { NewSourceSlot } from '../notices/NewSourceSlot';
import { formatDuration } from '../format';
import { clipStart } from '../../stores/project-helpers';
import {
  BAND_H,
  DEFAULT_BODY,
  FIT_MARGIN,
  followScroll,
  HEADER_W,
  maxScrollY,
  rowHeight,
  ROWS_TOP,
  RULER_H,
  scrollToShow,
} from './geometry';
import { handleTimelineKey, notePointerDown } from './keys';
import { TimelineToolbar } from './TimelineToolbar';
import { TrackHeader } from './TrackHeader';
import { trackColor } from './track';
import { useCanvasDrawing, useClipPeaks } from './useCanvasDrawing';
import { useCanvasPointer } from './useCanvasPointer';

/** The timeline region; nothing while there is no project view. */
export function TimelineView() {
  const t = useTranslate();
  const s = useAppStore(
    useShallow((st) => ({
      view: st.view,
      zoom: st.zoom,
      scrollX: st.scrollX,
      selectedClipId: st.selectedClipId,
      // Of the running job the canvas shows only what it draws: an analysis's label on the clips it
      // has not reached and a sync's veil. An analysis's progress lines and every other job (an
      // export, a download) leave the timeline alone: at 4K a redraw costs a frame of its own.
      jobKind: st.job?.kind === 'prepare' || st.job?.kind === 'sync' ? st.job.kind : null,
      syncPct: st.job?.kind === 'sync' ? st.job.pct : 0,
      dragOver: st.dragOver,
      playhead: st.playhead,
      playing: st.playing,
      playerOpen: st.playerOpen,
    })),
  );
  const { waveMode, skin } = useSettingsStore(useShallow((st) => ({ waveMode: st.waveMode, skin: st.skin })));
  const bodyRef = useRef<HTMLDivElement>(null);
  const rootRef = useRef<HTMLDivElement>(null);
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const rowsRef = useRef<HTMLDivElement>(null);
  const measured = useElementSize(bodyRef);
  const body = measured ?? DEFAULT_BODY;
  const [scrollY, setScrollY] = useState(0);

  const view = s.view;
  const tracks = view?.tracks ?? [];
  const clips = view?.clips ?? [];
  const rowH = rowHeight(tracks.length);
  const W = Math.max(0, body.w - HEADER_W);
  const H = body.h;
  const topY = Math.min(scrollY, maxScrollY(tracks.length, H));

  // The canvas's width is what the user sees beside the header column and the export panel: fit
  // and the zoom limits work with it.
  // Not before the body's first measure, which follows in the same commit: the mount then fits
  // and draws once, at the real size.
  const ready = measured !== null;
  useLayoutEffect(() => {
    if (ready) appStore.getState().setCanvasWidth(W);
  }, [W, ready]);
  const fit = useCallback(() => appStore.getState().fitTimeline(), []);
  useRevealSelection(s.selectedClipId, { W, H, topY, rowH }, setScrollY);
  useTimelineKeys(fit, rootRef);
  const peaks = useClipPeaks(view);
  const pointer = useCanvasPointer(canvasRef, rowsRef, view, topY);
  useFollowPlayhead(s.playing, s.playhead, s.zoom, s.scrollX, W);

  // The header column's rows scroll natively; the canvas follows their offset.
  useLayoutEffect(() => {
    if (rowsRef.current && rowsRef.current.scrollTop !== topY) rowsRef.current.scrollTop = topY;
  }, [topY]);

  useCanvasDrawing(canvasRef, { ...s, width: W, height: H, scrollY: topY, waveMode, skin, ready }, peaks, t);

  if (!view) return null;

  const selected = clips.find((c) => c.id === s.selectedClipId);
  const counts = { tracks: tracks.length, clips: clips.length };

  return (
    <div ref={rootRef} data-timeline className="flex min-h-0 flex-1 flex-col">
      <TimelineToolbar view={view} selected={selected} zoom={s.zoom} playerOpen={s.playerOpen} fit={fit} t={t} />
      <div ref={bodyRef} className="relative min-h-0 flex-1 overflow-hidden">
        <TrackColumn tracks={tracks} rowH={rowH} rowsRef={rowsRef} onScroll={setScrollY} t={t} />
        <canvas
          ref={canvasRef}
          role="img"
          aria-label={t('tl.canvasAria', counts)}
          className="absolute top-0 left-[220px] cursor-default"
          {...pointer}
        />
        <div aria-hidden className="pointer-events-none absolute inset-y-0 left-[220px] w-px bg-border" />
        <DropOverlay />
        <ClipList clips={clips} selectedClipId={s.selectedClipId} t={t} />
      </div>
    </div>
  );
}

/**
 * The element's client size in px, measured before the first paint and again on every resize;
 * null before the first measure.
 */
function useElementSize(ref: RefObject<HTMLElement | null>) {
  const [size, setSize] = useState<{ w: number; h: number } | null>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const measure = () => {
      const w = el.clientWidth;
      const h = el.clientHeight;
      setSize((old) => (old && old.w === w && old.h === h ? old : { w, h }));
    };
    measure();
    // A resize is rendered within the frame that laid it out: a panel opening beside the timeline
    // then repaints the window once, with the canvas at its new width, rather than once more a
    // frame later (a whole-window repaint, which the core's events wait behind).
    const observer = new ResizeObserver(() => flushSync(measure));
    observer.observe(el);
    return () => observer.disconnect();
  }, [ref]);
  return size;
}

interface Layout {
  W: number;
  H: number;
  topY: number;
  rowH: number;
}

/**
 * A clip selected in any way (a click, Tab, the next unsynced clip) comes into view, across and
 * down; only a change of selection moves the view, never a later scroll or resize.
 */
function useRevealSelection(selectedClipId: string | null, now: Layout, setScrollY: (y: number) => void) {
  const layout = useRef(now);
  useLayoutEffect(() => {
    layout.current = now;
  });
  useEffect(() => {
    const st = appStore.getState();
    const clip = st.view?.clips.find((c) => c.id === selectedClipId);
    const row = st.view?.tracks.findIndex((t) => t.id === clip?.track_id) ?? -1;
    if (!st.view || !clip || row < 0) return;
    const { W, H, topY, rowH } = layout.current;
    const x0 = clipStart(clip, st.view.clips) * st.zoom;
    const x = scrollToShow(x0, x0 + Math.max(2, clip.duration_s * st.zoom), st.scrollX, W, FIT_MARGIN);
    if (x !== st.scrollX) st.setScroll(x);
    const top = ROWS_TOP + row * rowH - RULER_H;
    const y = scrollToShow(top, top + rowH, topY, H - RULER_H, 0);
    const maxY = maxScrollY(st.view.tracks.length, H);
    if (y !== topY) setScrollY(Math.min(maxY, Math.max(0, y)));
  }, [selectedClipId, setScrollY]);
}

/** The timeline's plain keys, heard by the window before any control, and the press they follow. */
function useTimelineKeys(fit: () => void, rootRef: RefObject<HTMLElement | null>) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) =>
      handleTimelineKey(e, {
        store: appStore.getState(),
        settingsOpen: settingsStore.getState().open,
        fit,
        root: rootRef.current,
      });
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('pointerdown', notePointerDown, true);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('pointerdown', notePointerDown, true);
    };
  }, [fit, rootRef]);
}

/** Keeps the playhead on screen while playing. */
function useFollowPlayhead(playing: boolean, playhead: number, zoom: number, scrollX: number, W: number) {
  useEffect(() => {
    if (!playing) return;
    const next = followScroll(playhead, zoom, scrollX, W);
    if (next !== null) appStore.getState().setScroll(next);
  }, [playing, playhead, zoom, scrollX, W]);
}

const NO_TRACKS: readonly TrackRow[] = [];

/**
 * The header column: the new-source slot over the track rows, with each row's colour strip.
 * Memoised, as the view renders again for every frame of playback and of a sync's progress.
 */
const TrackColumn = memo(function TrackColumn({
  tracks,
  rowH,
  rowsRef,
  onScroll,
  t,
}: {
  tracks: readonly TrackRow[];
  rowH: number;
  rowsRef: RefObject<HTMLDivElement | null>;
  onScroll: (scrollTop: number) => void;
  t: Translate;
}) {
  // At the mount the rows come in a render of their own, after the one that shows the timeline: an
  // add's first render is two shorter tasks, and the core's events are shown between them. Later
  // changes (a mute, a volume step) render at once.
  const rows = useDeferredValue(true, false) ? tracks : NO_TRACKS;
  return (
    <div
      role="table"
      aria-label={t('tl.tracksAria')}
      className="absolute inset-y-0 left-0 flex w-[220px] flex-col border-r border-border bg-surface"
    >
      <div className="h-[24px] shrink-0 border-b border-border" />
      <div
        ref={rowsRef}
        data-testid="track-rows"
        onScroll={(e) => onScroll(e.currentTarget.scrollTop)}
        className="relative min-h-0 flex-1 overflow-y-auto overflow-x-hidden [scrollbar-width:thin]"
      >
        <div className="shrink-0 border-b border-border" style={{ height: BAND_H - 1, boxSizing: 'content-box' }}>
          <NewSourceSlot />
        </div>
        {rows.map((track, i) => (
          <TrackHeader key={track.id} track={track} index={i} height={rowH} />
        ))}
        <div aria-hidden className="pointer-events-none absolute left-0 w-[3px]" style={{ top: BAND_H }}>
          {rows.map((track) => (
            <div key={track.id} style={{ height: rowH, background: trackColor(track) }} />
          ))}
        </div>
      </div>
    </div>
  );
});

/** The clips as a list for screen readers, which the canvas cannot give them; memoised too. */
const ClipList = memo(function ClipList({
  clips,
  selectedClipId,
  t,
}: {
  clips: readonly ClipRow[];
  selectedClipId: string | null;
  t: Translate;
}) {
  return (
    <ul role="listbox" aria-label={t('tl.clipsAria')} className="sr-only">
      {clips.map((c) => (
        <li key={c.id} role="option" aria-selected={c.id === selectedClipId}>
          {`${c.display_name}, ${formatDuration(c.duration_s)}, ${t(`clip.${c.sync_status}`)}`}
        </li>
      ))}
    </ul>
  );
});
