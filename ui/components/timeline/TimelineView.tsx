// The central view: a toolbar (counts, the selected clip, player and zoom controls), the header
// column of track rows and the canvas with ruler, clips and playhead. Zoom, scroll, playhead and
// selection live in the main store; the view keeps its size, the vertical scroll it shares between
// the header column and the canvas, and the waveform peaks.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type MouseEvent } from 'react';
import { Maximize2, Minus, MonitorPlay, Plus } from 'lucide-react';
import { useShallow } from 'zustand/react/shallow';
import type { ClipRow, ProjectView } from '../../client/contract';
import { getBackend } from '../../client/backend';
import { appStore, useAppStore } from '../../stores/app';
import { clipStart } from '../../stores/project-helpers';
import { settingsStore, useSettingsStore } from '../../stores/settings';
import { useTranslate } from '../../stores/translate';
import { Button } from '../controls/Button';
import { Tooltip } from '../controls/Tooltip';
import { DropOverlay } from '../DropOverlay';
import { NewSourceSlot } from '../notices/NewSourceSlot';
import { formatDuration } from '../format';
import { phaseStats } from '../phase';
import { drawTimeline, readCanvasColors } from './draw';
import {
  BAND_H,
  clipAt,
  DEFAULT_BODY,
  fitZoom,
  followScroll,
  fpsText,
  HEADER_W,
  maxScrollX,
  maxScrollY,
  rowHeight,
  RULER_H,
  roundHalfAway,
  sliderToZoom,
  zoomToSlider,
} from './geometry';
import { handleTimelineKey, notePointerDown } from './keys';
import { PeaksLoader } from './peaks';
import { TrackHeader } from './TrackHeader';
import { trackColor } from './track';
import { isByClock } from '../../stores/clip-status';

type T = ReturnType<typeof useTranslate>;

/** Shows the whole timeline: zoom to the body's width, scroll to the start. */
export function fitTimeline(bodyWidth: number) {
  const s = appStore.getState();
  const zoom = fitZoom(bodyWidth, s.view?.clips ?? []);
  if (zoom === null) return;
  s.setZoom(zoom);
  s.setScroll(0);
}

/** The selected clip's details after its name and duration. */
export function clipLine(clip: ClipRow, t: T): string {
  const parts = [clip.display_name, formatDuration(clip.duration_s)];
  if (clip.fps_num && clip.fps_den) parts.push(`${fpsText(clip.fps_num, clip.fps_den)} fps`);
  if (clip.sync_confidence) parts.push(t('tl.confidence', { n: roundHalfAway(clip.sync_confidence) }));
  if (isByClock(clip)) parts.push(t('tl.byClockHint'));
  // Below half a ppm the rounded value is 0: no mark then.
  const drift = clip.drift_ppm ? roundHalfAway(clip.drift_ppm) : 0;
  if (drift !== 0) parts.push(t('tl.drift', { n: `${drift > 0 ? '+' : ''}${drift}` }));
  return parts.join(' · ');
}

function Counts({ view, t }: { view: ProjectView; t: T }) {
  const clips = view.clips;
  const tracks = view.tracks.length;
  const byClock = clips.filter(isByClock).length;
  const stats = phaseStats(view);
  const unsynced = stats.failed + stats.pending;
  return (
    <span className="shrink-0 text-[12px] text-text-muted">
      {t('status.counts', { tracks, clips: clips.length })}
      {byClock > 0 && <span className="text-warning"> · {t('status.byClock', { n: byClock })}</span>}
      {unsynced > 0 && <span className="text-danger"> · {t('status.unsynced', { n: unsynced })}</span>}
    </span>
  );
}

/** The timeline region; nothing while there is no project view. */
export function TimelineView() {
  const t = useTranslate();
  const s = useAppStore(
    useShallow((st) => ({
      view: st.view,
      zoom: st.zoom,
      scrollX: st.scrollX,
      selectedClipId: st.selectedClipId,
      job: st.job,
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
  const scrubbing = useRef(false);
  const loader = useMemo(() => new PeaksLoader(getBackend, () => setPeaksVersion((v) => v + 1)), []);

  const view = s.view;
  // The canvas exists once a project is shown; its wheel listener is added then.
  const hasView = view !== null;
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

  const fit = useCallback(() => fitTimeline(body.w), [body.w]);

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
    if (view) void loader.load(view.project.id, view.clips);
  }, [loader, view, view?.clips]);
  useEffect(() => () => loader.stop(), [loader]);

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
  }, [hasView]);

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
    canvas.width = Math.round(W * ratio);
    canvas.height = Math.round(H * ratio);
    canvas.style.width = `${W}px`;
    canvas.style.height = `${H}px`;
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
      job: s.job,
      playhead: s.playhead,
      waveMode,
      colors: readCanvasColors(),
      peaks: loader.cache,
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
    s.job,
    s.dragOver,
    s.playhead,
    waveMode,
    skin,
    t,
    peaksVersion,
    loader,
  ]);

  if (!view) return null;

  const canvasPoint = (e: { clientX: number; clientY: number }) => {
    const r = canvasRef.current!.getBoundingClientRect();
    return { x: e.clientX - r.left, y: e.clientY - r.top };
  };
  const axis = () => ({ zoom: appStore.getState().zoom, scrollX: appStore.getState().scrollX, scrollY: topY });
  const onMouseDown = (e: MouseEvent) => {
    const st = appStore.getState();
    const { x, y } = canvasPoint(e);
    if (y <= RULER_H || e.altKey) {
      scrubbing.current = true;
      st.setPlaying(false);
      st.setPlayhead((x + st.scrollX) / st.zoom);
      return;
    }
    const hit = clipAt(view, axis(), x, y, appStore.getState().selectedClipId);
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
    const { x, y } = canvasPoint(e);
    const hit = clipAt(view, axis(), x, y, appStore.getState().selectedClipId);
    if (!hit) return;
    e.preventDefault();
    const st = appStore.getState();
    st.select(hit.id);
    st.askRemove('clip', hit.id);
  };

  const selected = clips.find((c) => c.id === s.selectedClipId);
  const counts = { tracks: tracks.length, clips: clips.length };

  return (
    <div ref={rootRef} data-timeline className="flex min-h-0 flex-1 flex-col">
      <div className="flex h-[44px] shrink-0 items-center gap-2 border-b border-border bg-surface px-3">
        <Counts view={view} t={t} />
        {selected && <span className="min-w-0 truncate text-[12px] text-text-faint">{clipLine(selected, t)}</span>}
        <div className="ml-auto flex shrink-0 items-center gap-1">
          <Tooltip
            label={
              <>
                {t(s.playerOpen ? 'tl.playerHide' : 'tl.playerShow')} <span className="kbd">P</span>
              </>
            }
          >
            <button
              type="button"
              aria-pressed={s.playerOpen}
              aria-label={t(s.playerOpen ? 'tl.playerHide' : 'tl.playerShow')}
              onClick={() => appStore.getState().togglePlayer()}
              className={`inline-flex h-[20px] items-center gap-1 rounded-sm px-2 text-[12px] font-medium ${s.playerOpen ? 'bg-accent-soft text-accent' : 'text-text-muted hover:bg-surface-raised hover:text-text'}`}
            >
              <MonitorPlay aria-hidden size={15} />
              {t('tl.player')}
            </button>
          </Tooltip>
          <span aria-hidden className="mx-1 h-[16px] w-px bg-border" />
          <Tooltip
            label={
              <>
                {t('tl.fit')} <span className="kbd">\</span>
              </>
            }
          >
            <Button variant="icon" aria-label={t('tl.fit')} onClick={fit}>
              <Maximize2 size={15} />
            </Button>
          </Tooltip>
          <Tooltip
            label={
              <>
                {t('tl.zoomOut')} <span className="kbd">1</span>
              </>
            }
          >
            <Button
              variant="icon"
              aria-label={t('tl.zoomOut')}
              onClick={() => appStore.getState().setZoom(s.zoom / 1.25)}
            >
              <Minus size={15} />
            </Button>
          </Tooltip>
          <input
            type="range"
            aria-label={t('tl.zoom')}
            min={0}
            max={100}
            value={zoomToSlider(s.zoom)}
            onChange={(e) => appStore.getState().setZoom(sliderToZoom(Number(e.target.value)))}
            className="w-[120px] accent-accent"
          />
          <Tooltip
            label={
              <>
                {t('tl.zoomIn')} <span className="kbd">2</span>
              </>
            }
          >
            <Button
              variant="icon"
              aria-label={t('tl.zoomIn')}
              onClick={() => appStore.getState().setZoom(s.zoom * 1.25)}
            >
              <Plus size={15} />
            </Button>
          </Tooltip>
        </div>
      </div>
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
          onMouseDown={onMouseDown}
          onMouseMove={onMouseMove}
          onMouseUp={endScrub}
          onMouseLeave={endScrub}
          onContextMenu={onContextMenu}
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
