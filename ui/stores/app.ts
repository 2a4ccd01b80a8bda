// The page's store of project state and its actions: the only place that changes project state
// in the core. Times are seconds, zoom pixels per second, scroll pixels, toast lifetimes ms.
import { createStore, type StoreApi } from 'zustand/vanilla';
import { useStore } from 'zustand';
import { getBackend, type BackendClient } from '../client/backend';
import type {
  ExportOptions,
  ExportRow,
  JobDoneEvent,
  JobProgressEvent,
  MessageVars,
  ProjectView,
  ToolStatus,
  TrackPatch,
  Warning,
} from '../client/contract';
import { translate, translateError } from './translate';
import { clipStart, dropTargetAt, guessProjectName, mergeWarnings } from './project-helpers';
import { isPlaced, isUnmatched } from './clip-status';

export * from './project-helpers';

export type Step = 'add' | 'sync' | 'export';
export type ToastKind = 'success' | 'info' | 'danger';

/** The job that last reported progress. */
export interface JobRecord {
  id: string;
  kind: string;
  phase: string;
  pct: number;
  message: string;
  vars: MessageVars | null;
}
/** The files of the imports under way as the core has counted them so far. */
export interface ImportFiles {
  /** Media files found by the walks. */
  found: number;
  /** Files probed, of `total`, once every import's walk has ended. */
  done: number;
  total: number;
  /** Every import has finished walking and counts probes. */
  probing: boolean;
}
export interface Toast {
  id: number;
  kind: ToastKind;
  /** Final text, translated when raised. */
  text: string;
}
export interface PendingRemove {
  kind: 'clip' | 'track';
  id: string;
  name: string;
}
export interface PendingProxies {
  paths: string[];
  target: string | null;
  n: number;
}

export const ZOOM_MIN = 0.05;
export const ZOOM_MAX = 400;
export const DANGER_TOAST_MS = 8000;
export const TOAST_MS = 4000;
/** Frame rate for stepping when no clip has a usable one. */
const DEFAULT_FPS = 30;

export interface AppState {
  view: ProjectView | null;
  step: Step;
  dragOver: boolean;
  dragTarget: string | null;
  job: JobRecord | null;
  /** Imports (media_add calls) under way: the files are being read before any job starts. */
  importing: number;
  /** What the core's "import" progress has counted of them; null before its first count. */
  importFiles: ImportFiles | null;
  warnings: Warning[];
  toasts: Toast[];
  selectedClipId: string | null;
  exports: ExportRow[];
  zoom: number;
  scrollX: number;
  pendingRemove: PendingRemove | null;
  pendingProxies: PendingProxies | null;
  playhead: number;
  playing: boolean;
  playerOpen: boolean;
  ffmpeg: ToolStatus | null;
  nameIsAuto: boolean;

  /** Start-up, once per page load; later calls share the first promise. */
  init(): Promise<void>;
  initInner(): Promise<void>;
  loadFfmpeg(): Promise<void>;
  setFfmpeg(status: ToolStatus): void;
  setPlayhead(seconds: number): void;
  setPlaying(playing: boolean): void;
  togglePlayer(): void;
  stepFrames(frames: number): void;
  jumpUnsynced(direction: 1 | -1): void;
  addMedia(paths: string[], target?: string | null, includeProxies?: boolean): Promise<void>;
  pickMedia(target?: string | null): Promise<void>;
  pickFolders(target?: string | null): Promise<void>;
  setStep(step: Step): void;
  sync(): Promise<void>;
  cancelJob(): Promise<void>;
  setDrift(enabled: boolean): Promise<void>;
  updateTrack(trackId: string, patch: TrackPatch): Promise<void>;
  soloTrack(trackId: string): Promise<void>;
  askRemove(kind: 'clip' | 'track', id: string): void;
  confirmRemove(): Promise<void>;
  cancelRemove(): void;
  answerProxies(include: boolean): void;
  select(clipId: string | null): void;
  exportStart(format: string, options: ExportOptions): Promise<void>;
  loadExports(): Promise<void>;
  clearExports(): Promise<void>;
  dismissWarning(code: string): void;
  toast(kind: ToastKind, text: string): void;
  setZoom(zoom: number, anchorX?: number): void;
  setScroll(x: number): void;
  renameProject(name: string, automatic?: boolean): Promise<void>;
  /** The core's events and the window's drops, as start-up subscribes them. */
  onJobProgress(event: JobProgressEvent): void;
  onJobDone(event: JobDoneEvent): Promise<void>;
  onMediaWarning(warning: Warning): void;
  onDragHover(over: boolean, position: { x: number; y: number } | null): void;
  onDrop(paths: string[], position: { x: number; y: number } | null): Promise<void>;
}

/**
 * The pickers of the new-source slot and the empty state are usable while nothing runs or while
 * earlier sources are analysed. Drops, Ctrl+F and the proxies answer add media during any job: the
 * core imports beside it, and a sync that ran without the new clips leaves them unsynced.
 */
export function canAddMedia(job: JobRecord | null): boolean {
  return job === null || job.kind === 'prepare';
}

/** The job the page shows among those running: a sync or an export before an analysis, the download last. */
function foremostJob(live: ReadonlyMap<string, JobRecord>): JobRecord | null {
  const rank = (j: JobRecord) => (j.kind === 'sync' || j.kind === 'export' ? 0 : j.kind === 'prepare' ? 1 : 2);
  let best: JobRecord | null = null;
  for (const j of live.values()) if (best === null || rank(j) < rank(best)) best = j;
  return best;
}

/** The counts of the imports that reported, added up. */
function importTotals(counts: ReadonlyMap<string, ImportFiles>): ImportFiles | null {
  if (counts.size === 0) return null;
  const sum: ImportFiles = { found: 0, done: 0, total: 0, probing: true };
  for (const c of counts.values()) {
    sum.found += c.found;
    sum.done += c.done;
    sum.total += c.total;
    sum.probing &&= c.probing;
  }
  return sum;
}

/** One "import" progress event as counts, or null for the import's end. */
function importCount(e: JobProgressEvent): ImportFiles | null {
  const num = (name: string) => Number(e.vars?.[name] ?? 0) || 0;
  if (e.message === 'prog.importFound') return { found: num('n'), done: 0, total: 0, probing: false };
  if (e.message === 'prog.importProbe')
    return { found: num('total'), done: num('done'), total: num('total'), probing: true };
  return null;
}

const errorText = (e: unknown) =>
  translateError(typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));

/** A store over the given client; the page has one, tests make their own. */
export function createAppStore(getBackend: () => Promise<BackendClient>): StoreApi<AppState> {
  let toastCounter = 0;
  let started: Promise<void> | null = null;
  /** The last queued `track_update` of each track. */
  const trackWrites = new Map<string, Promise<void>>();

  return createStore<AppState>()((set, get) => {
    const projectId = () => {
      const view = get().view;
      if (!view) throw new Error('No project yet');
      return view.project.id;
    };
    const reread = async () => (await getBackend()).projectGet(projectId());
    /** Every job of this load that reported progress and has not ended yet. */
    const live = new Map<string, JobRecord>();
    /** The counts of each import under way, by the id the core gave it. */
    const imports = new Map<string, ImportFiles>();

    return {
      view: null,
      step: 'add',
      dragOver: false,
      dragTarget: null,
      job: null,
      warnings: [],
      toasts: [],
      selectedClipId: null,
      exports: [],
      zoom: 12,
      scrollX: 0,
      pendingRemove: null,
      pendingProxies: null,
      playhead: 0,
      playing: false,
      playerOpen: false,
      ffmpeg: null,
      nameIsAuto: true,
      importing: 0,
      importFiles: null,

      init: () => (started ??= get().initInner()),
      initInner: async () => {
        const backend = await getBackend();
        const view = await backend.projectNew();
        set({ view });
        await backend.onProgress((e) => get().onJobProgress(e));
        await backend.onDone((e) => void get().onJobDone(e));
        await backend.onWarning((w) => get().onMediaWarning(w));
        void get().loadFfmpeg();
        await backend.onFileDrop(
          (paths, position) => void get().onDrop(paths, position),
          (over, position) => get().onDragHover(over, position),
        );
      },

      loadFfmpeg: async () => {
        try {
          set({ ffmpeg: await (await getBackend()).ffmpegStatus() });
        } catch {
          // The status stays as it was.
        }
      },
      setFfmpeg: (ffmpeg) => set({ ffmpeg }),
      setPlayhead: (seconds) => set({ playhead: Math.max(0, seconds) }),
      setPlaying: (playing) => set({ playing }),
      togglePlayer: () => set({ playerOpen: !get().playerOpen }),
      stepFrames: (frames) => {
        // A zero denominator would make the playhead NaN: only complete rates count.
        const clip = get().view?.clips.find((c) => (c.fps_num ?? 0) > 0 && (c.fps_den ?? 0) > 0);
        const rate = clip ? clip.fps_num! / clip.fps_den! : DEFAULT_FPS;
        set({ playing: false, playhead: Math.max(0, get().playhead + frames / rate) });
      },
      jumpUnsynced: (direction) => {
        const view = get().view;
        if (!view) return;
        const list = view.clips
          .filter(isUnmatched)
          .map((c, index) => ({ c, index, start: clipStart(c, view.clips) }))
          .sort((a, b) => a.start - b.start || a.index - b.index);
        if (list.length === 0) {
          get().toast('info', translate('toast.allSynced'));
          return;
        }
        const at = list.findIndex((e) => e.c.id === get().selectedClipId);
        const index = at < 0 ? (direction > 0 ? 0 : list.length - 1) : (at + direction + list.length) % list.length;
        set({ selectedClipId: list[index].c.id, playhead: list[index].start, playing: false });
      },

      addMedia: async (paths, target, includeProxies) => {
        try {
          const backend = await getBackend();
          const id = projectId();
          if (includeProxies === undefined) {
            const n = await backend.mediaProxyCount(paths).catch(() => 0);
            if (n > 0) {
              set({ pendingProxies: { paths, target: target ?? null, n } });
              return;
            }
          }
          const defaultName = translate('src.defaultName', { n: (get().view?.tracks.length ?? 0) + 1 });
          set({ importing: get().importing + 1 });
          const view = await backend
            .mediaAdd(id, paths, target ?? null, defaultName, includeProxies ?? true)
            .finally(() => {
              const importing = get().importing - 1;
              // Counts of imports that ended without a last event go with the last answer.
              if (importing === 0) imports.clear();
              set({ importing, importFiles: importTotals(imports) });
            });
          set({ view, warnings: mergeWarnings(get().warnings, view.warnings), step: 'add' });
          if (get().nameIsAuto) {
            const name = guessProjectName(view);
            if (name !== null && name !== view.project.name) await get().renameProject(name, true);
          }
        } catch (e) {
          get().toast('danger', errorText(e));
        }
      },
      pickMedia: async (target) => {
        const paths = await (await getBackend()).pickMedia();
        if (paths.length > 0) await get().addMedia(paths, target);
      },
      pickFolders: async (target) => {
        // Several folders may be picked together: the core gives each device its own track.
        const paths = await (await getBackend()).pickFolders(true);
        if (paths.length > 0) await get().addMedia(paths, target);
      },
      setStep: (step) => set({ step }),
      sync: async () => {
        try {
          const view = get().view;
          if (!view) return;
          await (await getBackend()).syncStart(view.project.id, view.project.drift_correction);
          set({ step: 'sync' });
        } catch (e) {
          get().toast('danger', errorText(e));
        }
      },
      cancelJob: async () => {
        const job = get().job;
        if (!job) return;
        try {
          await (await getBackend()).jobCancel(job.id);
        } catch {
          // The job's own events tell how it went on.
        }
      },
      setDrift: async (enabled) => {
        try {
          const backend = await getBackend();
          await backend.projectSetDrift(projectId(), enabled);
          set({ view: await reread() });
        } catch {
          // The checkbox keeps the last view's state.
        }
      },
      updateTrack: async (trackId, patch) => {
        const view = get().view;
        if (view) {
          set({ view: { ...view, tracks: view.tracks.map((t) => (t.id === trackId ? { ...t, ...patch } : t)) } });
        }
        // One write at a time per track, in order: a slider's last value is the one stored.
        const previous = trackWrites.get(trackId) ?? Promise.resolve();
        const write = previous.then(async () => {
          try {
            await (await getBackend()).trackUpdate(trackId, patch);
          } catch {
            // The local change stays.
          }
        });
        trackWrites.set(trackId, write);
        await write;
        if (trackWrites.get(trackId) === write) trackWrites.delete(trackId);
      },
      soloTrack: async (trackId) => {
        const tracks = get().view?.tracks ?? [];
        const soloed = tracks.every((t) => (t.id === trackId ? !t.muted : t.muted));
        const backend = await getBackend();
        for (const t of tracks) {
          const patch = { muted: soloed ? false : t.id !== trackId };
          const view = get().view;
          if (view)
            set({ view: { ...view, tracks: view.tracks.map((x) => (x.id === t.id ? { ...x, ...patch } : x)) } });
          try {
            await backend.trackUpdate(t.id, patch);
          } catch {
            return; // Stops at the first failing track.
          }
        }
      },
      askRemove: (kind, id) => {
        const view = get().view;
        const name =
          kind === 'clip'
            ? view?.clips.find((c) => c.id === id)?.display_name
            : view?.tracks.find((t) => t.id === id)?.name;
        set({ pendingRemove: { kind, id, name: name ?? '' } });
      },
      confirmRemove: async () => {
        const pending = get().pendingRemove;
        if (!pending) return;
        try {
          const backend = await getBackend();
          if (pending.kind === 'clip') await backend.clipRemove(pending.id);
          else await backend.trackRemove(pending.id);
          const view = await reread();
          set({ pendingRemove: null, selectedClipId: null, view });
        } catch {
          // The question stays open.
        }
      },
      cancelRemove: () => set({ pendingRemove: null }),
      answerProxies: (include) => {
        const pending = get().pendingProxies;
        set({ pendingProxies: null });
        if (pending) void get().addMedia(pending.paths, pending.target, include);
      },
      select: (selectedClipId) => set({ selectedClipId }),
      exportStart: async (format, options) => {
        try {
          await (await getBackend()).exportStart(projectId(), format, options);
        } catch (e) {
          get().toast('danger', errorText(e));
        }
      },
      loadExports: async () => {
        try {
          set({ exports: await (await getBackend()).exportHistory(projectId()) });
        } catch {
          // The list stays.
        }
      },
      clearExports: async () => {
        try {
          await (await getBackend()).exportClear(projectId());
          set({ exports: [] });
        } catch {
          // The list stays.
        }
      },
      dismissWarning: (code) => set({ warnings: get().warnings.filter((w) => w.code !== code) }),
      toast: (kind, text) => {
        const id = ++toastCounter;
        set({ toasts: [...get().toasts, { id, kind, text }] });
        setTimeout(
          () => set({ toasts: get().toasts.filter((t) => t.id !== id) }),
          kind === 'danger' ? DANGER_TOAST_MS : TOAST_MS,
        );
      },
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
      renameProject: async (name, automatic = false) => {
        try {
          await (await getBackend()).projectRename(projectId(), name);
          const view = get().view;
          if (view) set({ view: { ...view, project: { ...view.project, name } } });
          if (!automatic) set({ nameIsAuto: false });
        } catch {
          // The stored name stays.
        }
      },

      onJobProgress: (e) => {
        if (e.kind === 'import') {
          // An import is no job: its counts only feed the busy line while its call is under way.
          const count = importCount(e);
          if (count) imports.set(e.job_id, count);
          else imports.delete(e.job_id);
          set({ importFiles: importTotals(imports) });
          return;
        }
        live.set(e.job_id, {
          id: e.job_id,
          kind: e.kind,
          phase: e.phase,
          pct: e.pct,
          message: e.message,
          vars: e.vars ?? null,
        });
        set({ job: foremostJob(live) });
      },
      onJobDone: async (e) => {
        // Another job's end leaves the running job's record alone.
        live.delete(e.job_id);
        const clearJob = () => (get().job?.id === e.job_id ? { job: foremostJob(live) } : {});
        let view: ProjectView;
        try {
          view = await reread();
        } catch (failure) {
          // The old view stays, but the job no longer shows as running.
          set(clearJob());
          get().toast('danger', errorText(failure));
          return;
        }
        set({ view, ...clearJob() });
        const { toast } = get();
        if (e.cancelled) {
          toast('info', translate('toast.cancelled'));
        } else if (!e.ok) {
          toast('danger', e.error ? translateError(e.error) : translate('toast.failed'));
        } else if (e.kind === 'ffmpeg') {
          await get().loadFfmpeg();
          toast('success', translate('ff.installed'));
        } else if (e.kind === 'prepare') {
          // An analysis of media added during a sync or an export leaves the step to that job.
          if (live.size === 0) set({ step: 'sync' });
          toast('success', translate(view.tracks.length >= 2 ? 'toast.mediaReady' : 'toast.mediaReadyOne'));
        } else if (e.kind === 'sync') {
          const synced = view.clips.filter(isPlaced).length;
          const failed = view.clips.filter(isUnmatched).length;
          const total = view.clips.length;
          if (failed > 0) toast('info', translate('toast.syncPartial', { synced, total, failed }));
          else toast('success', translate('toast.syncAll', { synced, total }));
          set({ step: synced > 0 ? 'export' : 'sync' });
        } else if (e.kind === 'export') {
          await get().loadExports();
          toast('success', translate('toast.exportDone'));
        }
      },
      onMediaWarning: (warning) => set({ warnings: mergeWarnings(get().warnings, [warning]) }),
      onDragHover: (over, position) => set({ dragOver: over, dragTarget: over ? dropTargetAt(position) : null }),
      onDrop: async (paths, position) => {
        const target = dropTargetAt(position);
        set({ dragTarget: null });
        await get().addMedia(paths, target === 'new' ? null : target);
      },
    };
  });
}

/** The page's one store. */
export const appStore = createAppStore(getBackend);

/** Subscribes a component to part of the store. */
export function useAppStore<T>(selector: (state: AppState) => T): T {
  return useStore(appStore, selector);
}
