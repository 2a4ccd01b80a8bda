// The central view: the toolbar (TimelineToolbar), the header column of track rows and the canvas
// with ruler, clips and playhead, whose pointer handling is useCanvasPointer. Zoom, scroll,
// playhead and selection live in the main store; the view keeps its size, the vertical scroll it
// shares between the header column and the canvas, and the waveform peaks.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { useShallow } from 'zustand/react/shallow';
import { getBackend } from '../../client/backend';
import { appStore, useAppStore } from '../../stores/app';
import { settingsStore, useSettingsStore } from '../../stores/settings';
import { useTranslate } from '../../stores/translate';
import { DropOverlay } from '../DropOverlay';
import { NewSourceSlot } from '../notices/NewSourceSlot';
import { formatDuration } from '../format';
import { drawTimeline, readCanvasColors } from './draw';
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
import { PeaksLoader } from './peaks';
import { WaveformCache } from './waveform-cache';
import { oncePerFrame } from '../../stores/event-frames';
import { TimelineToolbar } from './TimelineToolbar';
import { TrackHeader } from './TrackHeader';
import { trackColor } from './track';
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
      // Of the running job the canvas shows only its kind and a sync's progress: an analysis's
      // progress lines leave the timeline alone.
      jobKind: st.job?.kind ?? null,
      syncPct: st.job?.kind === 'sync' ? st.job.pct : 0,
      dragOver: st.dragOver,
      playhead: st.playhead,
      playing: st.playing,
      playerOpen: st.playerOpen,
    })),
  );
  const { waveMode, skin } = useSettingsStore(useShallow((st) => ({ waveMode: st.waveMode, skin: st.skin })));
  const [body, setBody] = useState(DEFAULT_BODY);
  const [scrollY, setScrollY] = useState(0);
  const [peaksVersion, setPeaksVersion] = useState(0);
  const bodyRef = useRef<HTMLDivElement>(null);
  const rootRef = useRef<HTMLDivElement>(null);
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const rowsRef = useRef<HTMLDivElement>(null);
  // Peaks that arrive together are drawn in one redraw, at the next frame.
  const loader = useMemo(
    () =>
      new PeaksLoader(
        getBackend,
        oncePerFrame(() => setPeaksVersion((v) => v + 1)),
      ),
    [],
  );
  const waveforms = useMemo(() => new WaveformCache(), []);

  const view = s.view;
  const tracks = view?.tracks ?? [];
  const clips = view?.clips ?? [];
  const rowH = rowHeight(tracks.length);
  const W = Math.max(0, body.w - HEADER_W);
  const H = body.h;
  const topY = Math.min(scrollY, maxScrollY(tracks.length, H));

  useLayoutEffect(() => {
    const el = bodyRef.current;
    if (!el) return;
    const measure = () => setBody({ w: el.clientWidth, h: el.clientHeight });
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  // The canvas's width is what the user sees beside the header column and the export panel: fit
  // and the zoom limits work with it.
  useLayoutEffect(() => appStore.getState().setCanvasWidth(W), [W]);
  const fit = useCallback(() => appStore.getState().fitTimeline(), []);

  // A clip selected in any way (a click, Tab, the next unsynced clip) comes into view, across
  // and down; only a change of selection moves the view, never a later scroll or resize.
  const layout = useRef({ W, H, topY, rowH });
  useLayoutEffect(() => {
    layout.current = { W, H, topY, rowH };
  });
  useEffect(() => {
    const st = appStore.getState();
    const clip = st.view?.clips.find((c) => c.id === s.selectedClipId);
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
  }, [s.selectedClipId]);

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
  }, [fit]);

  useEffect(() => {
    if (!view) return;
    void loader.load(view.project.id, view.clips);
    waveforms.keepOnly(new Set(view.clips.map((c) => c.id)));
  }, [loader, waveforms, view, view?.clips]);
  useEffect(() => () => loader.stop(), [loader]);

  const pointer = useCanvasPointer(canvasRef, rowsRef, view, topY);

  // Auto-follow: keep the playhead on screen while playing.
  useEffect(() => {
    if (!s.playing) return;
    const next = followScroll(s.playhead, s.zoom, s.scrollX, W);
    if (next !== null) appStore.getState().setScroll(next);
  }, [s.playing, s.playhead, s.zoom, s.scrollX, W]);

  // The header column's rows scroll natively; the canvas follows their offset.
  useLayoutEffect(() => {
    if (rowsRef.current && rowsRef.current.scrollTop !== topY) rowsRef.current.scrollTop = topY;
  }, [topY]);

  useLayoutEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas || !view) return;
    const ratio = window.devicePixelRatio || 1;
    // A bitmap's size is set only when it changes: setting it anew allocates and clears the whole
    // bitmap, at every playhead step and progress line.
    const pxW = Math.round(W * ratio);
    const pxH = Math.round(H * ratio);
    if (canvas.width !== pxW || canvas.height !== pxH) {
      canvas.width = pxW;
      canvas.height = pxH;
      canvas.style.width = `${W}px`;
      canvas.style.height = `${H}px`;
    }
    const ctx = canvas.getContext('2d');
    if (!ctx) return;
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    drawTimeline(ctx, {
      width: W,
      height: H,
      view,
      zoom: s.zoom,
      scrollX: s.scrollX,
      scrollY: topY,
      selectedClipId: s.selectedClipId,
      job: s.jobKind === null ? null : { kind: s.jobKind, pct: s.syncPct },
      playhead: s.playhead,
      waveMode,
      colors: readCanvasColors(),
      peaks: loader.cache,
      waveforms,
      text: { event: (n) => t('tl.event', { n }), analyzing: t('tl.analyzing'), notPrepared: t('tl.notPrepared') },
    });
  }, [
    W,
    H,
    view,
    s.zoom,
    s.scrollX,
    topY,
    s.selectedClipId,
    s.jobKind,
    s.syncPct,
    s.dragOver,
    s.playhead,
    waveMode,
    skin,
    t,
    peaksVersion,
    loader,
    waveforms,
  ]);

  if (!view) return null;

  const selected = clips.find((c) => c.id === s.selectedClipId);
  const counts = { tracks: tracks.length, clips: clips.length };

  return (
    <div ref={rootRef} data-timeline className="flex min-h-0 flex-1 flex-col">
      <TimelineToolbar view={view} selected={selected} zoom={s.zoom} playerOpen={s.playerOpen} fit={fit} t={t} />
      <div ref={bodyRef} className="relative min-h-0 flex-1 overflow-hidden">
        <div
          role="table"
          aria-label={t('tl.tracksAria')}
          className="absolute inset-y-0 left-0 flex w-[220px] flex-col border-r border-border bg-surface"
        >
          <div className="h-[24px] shrink-0 border-b border-border" />
          <div
            ref={rowsRef}
            data-testid="track-rows"
            onScroll={(e) => setScrollY(e.currentTarget.scrollTop)}
            className="relative min-h-0 flex-1 overflow-y-auto overflow-x-hidden [scrollbar-width:thin]"
          >
            <div className="shrink-0 border-b border-border" style={{ height: BAND_H - 1, boxSizing: 'content-box' }}>
              <NewSourceSlot />
            </div>
            {tracks.map((track, i) => (
              <TrackHeader key={track.id} track={track} index={i} height={rowH} />
            ))}
            <div aria-hidden className="pointer-events-none absolute left-0 w-[3px]" style={{ top: BAND_H }}>
              {tracks.map((track) => (
                <div key={track.id} style={{ height: rowH, background: trackColor(track) }} />
              ))}
            </div>
          </div>
        </div>
        <canvas
          ref={canvasRef}
          role="img"
          aria-label={t('tl.canvasAria', counts)}
          className="absolute top-0 left-[220px] cursor-default"
          {...pointer}
        />
        <div aria-hidden className="pointer-events-none absolute inset-y-0 left-[220px] w-px bg-border" />
        <DropOverlay />
        <ul role="listbox" aria-label={t('tl.clipsAria')} className="sr-only">
          {clips.map((c) => (
            <li key={c.id} role="option" aria-selected={c.id === s.selectedClipId}>
              {`${c.display_name}, ${formatDuration(c.duration_s)}, ${t(`clip.${c.sync_status}`)}`}
            </li>
          ))}
        </ul>
      </div>
    </div>
  );
}
