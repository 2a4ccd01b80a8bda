// The open project: start-up, adding media, tracks and clips, the name and the drift setting,
// and the questions asked before removing or importing proxies.
import type { ProjectView, TrackPatch } from '../../client/contract';
import type { ImportFiles, PendingProxies, PendingRemove, Step } from '../app';
import { dropTargetAt, guessProjectName, warningsAfterAdd } from '../project-helpers';
import { translate } from '../translate';
import { createFrameQueue } from '../event-frames';
import { errorText, forgetImports, importTotals, logFailure, type AppSlice, type StoreContext } from './context';

export interface ProjectSlice {
  view: ProjectView | null;
  step: Step;
  dragOver: boolean;
  dragTarget: string | null;
  pendingRemove: PendingRemove | null;
  pendingProxies: PendingProxies | null;
  nameIsAuto: boolean;
  /** Imports (media_add calls) under way: the files are being read before any job starts. */
  importing: number;
  /** What the core's "import" progress has counted of them; null before its first count. */
  importFiles: ImportFiles | null;
  /** Start-up, once per page load; later calls share the first promise. */
  init(): Promise<void>;
  initInner(): Promise<void>;
  addMedia(paths: string[], target?: string | null, includeProxies?: boolean): Promise<void>;
  pickMedia(target?: string | null): Promise<void>;
  pickFolders(target?: string | null): Promise<void>;
  setStep(step: Step): void;
  setDrift(enabled: boolean): Promise<void>;
  updateTrack(trackId: string, patch: TrackPatch): Promise<void>;
  soloTrack(trackId: string): Promise<void>;
  askRemove(kind: 'clip' | 'track', id: string): void;
  confirmRemove(): Promise<void>;
  cancelRemove(): void;
  answerProxies(include: boolean): void;
  renameProject(name: string, automatic?: boolean): Promise<void>;
  onDragHover(over: boolean, position: { x: number; y: number } | null): void;
  onDrop(paths: string[], position: { x: number; y: number } | null): Promise<void>;
}

/** The slice's state, with the actions of the groups below. */
export const createProjectSlice =
  (ctx: StoreContext): AppSlice<ProjectSlice> =>
  (set, get, api) => ({
    view: null,
    step: 'add',
    dragOver: false,
    dragTarget: null,
    pendingRemove: null,
    pendingProxies: null,
    nameIsAuto: true,
    importing: 0,
    importFiles: null,
    ...projectActions(ctx)(set, get, api),
    ...mediaActions(ctx)(set, get, api),
    ...trackActions(ctx)(set, get, api),
  });

type ProjectActions = Pick<ProjectSlice, 'init' | 'initInner' | 'setStep' | 'setDrift' | 'renameProject'>;

/** The project itself: start-up, the step shown, the name and the drift setting. */
const projectActions =
  ({ getBackend, projectId, reread, heardImports }: StoreContext): AppSlice<ProjectActions> =>
  (set, get) => {
    let started: Promise<void> | null = null;
    return {
      init: () => (started ??= get().initInner()),
      initInner: async () => {
        const backend = await getBackend();
        const view = await backend.projectNew();
        set({ view });
        const events = createFrameQueue((batch) => get().onCoreEvents(batch));
        await backend.onProgress((payload, meta) => {
          if (payload.kind === 'import') heardImports.add(payload.job_id);
          events.push({ name: 'job:progress', payload }, meta);
        });
        await backend.onDone((payload, meta) => events.push({ name: 'job:done', payload }, meta));
        await backend.onWarning((payload, meta) => events.push({ name: 'media:warning', payload }, meta));
        void get().loadFfmpeg();
        await backend.onFileDrop(
          (paths, position) => void get().onDrop(paths, position),
          (over, position) => get().onDragHover(over, position),
        );
      },
      setStep: (step) => set({ step }),
      setDrift: async (enabled) => {
        try {
          const backend = await getBackend();
          await backend.projectSetDrift(projectId(), enabled);
          set({ view: await reread() });
        } catch (e) {
          // The checkbox keeps the last view's state, and the user learns why.
          get().toast('danger', errorText(e));
        }
      },
      renameProject: async (name, automatic = false) => {
        try {
          await (await getBackend()).projectRename(projectId(), name);
          const view = get().view;
          if (view) set({ view: { ...view, project: { ...view.project, name } } });
          if (!automatic) set({ nameIsAuto: false });
        } catch (e) {
          // The stored name stays; a name the user typed says why it was not kept.
          if (automatic) logFailure('project_rename', e);
          else get().toast('danger', errorText(e));
        }
      },
    };
  };

type MediaActions = Pick<
  ProjectSlice,
  'addMedia' | 'pickMedia' | 'pickFolders' | 'answerProxies' | 'onDragHover' | 'onDrop'
>;

/** Adding media: the pickers, the window's drops and the proxies question. */
const mediaActions =
  ({ getBackend, projectId, reread, imports, answeredImports, heardImports }: StoreContext): AppSlice<MediaActions> =>
  (set, get) => ({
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
        const known = new Set(get().view?.clips.map((c) => c.id));
        /** The import's end: one fewer under way, in the same change as what its answer brings. */
        const ended = () => {
          const importing = get().importing - 1;
          // Counts of imports that ended without a last event go with the last answer.
          if (importing === 0) forgetImports({ imports, answeredImports, heardImports });
          return { importing, importFiles: importTotals(imports) };
        };
        let view: ProjectView;
        try {
          view = await backend.mediaAdd(id, paths, target ?? null, defaultName, includeProxies ?? true);
        } catch (e) {
          set(ended());
          throw e;
        }
        const added = view.clips.some((c) => !known.has(c.id));
        // The analysis the import started shows with its clips, not only at its first event; and
        // the busy line gives way to it in one change, never to the project as it was before.
        const job = view.job ? get().jobStarted(view.job, view) : {};
        set({
          ...ended(),
          ...(job ?? {}),
          view,
          warnings: warningsAfterAdd(get().warnings, view.warnings, added),
          step: 'add',
        });
        // Its end came first: this answer's clips predate the analysis.
        if (job === null)
          await reread().then(
            (fresh) => set({ view: fresh }),
            (e) => logFailure('project_get', e),
          );
        if (get().nameIsAuto) {
          const name = guessProjectName(view);
          if (name !== null && name !== view.project.name) await get().renameProject(name, true);
        }
      } catch (e) {
        get().toast('danger', errorText(e));
      }
    },
    pickMedia: async (target) => {
      // Translated when the dialog opens, so it follows the language of the moment.
      const texts = { title: translate('dialog.pickMedia'), filterName: translate('dialog.media') };
      const paths = await (await getBackend()).pickMedia(texts);
      if (paths.length > 0) await get().addMedia(paths, target);
    },
    pickFolders: async (target) => {
      // Several folders may be picked together: the core gives each device its own track.
      const paths = await (await getBackend()).pickFolders(translate('dialog.pickSource'), true);
      if (paths.length > 0) await get().addMedia(paths, target);
    },
    answerProxies: (include) => {
      const pending = get().pendingProxies;
      set({ pendingProxies: null });
      if (pending) void get().addMedia(pending.paths, pending.target, include);
    },
    onDragHover: (over, position) => set({ dragOver: over, dragTarget: over ? dropTargetAt(position) : null }),
    onDrop: async (paths, position) => {
      const target = dropTargetAt(position);
      set({ dragTarget: null });
      await get().addMedia(paths, target === 'new' ? null : target);
    },
  });

type TrackActions = Pick<ProjectSlice, 'updateTrack' | 'soloTrack' | 'askRemove' | 'confirmRemove' | 'cancelRemove'>;

/** The tracks' own settings, and the question asked before removing a clip or a track. */
const trackActions =
  ({ getBackend, reread }: StoreContext): AppSlice<TrackActions> =>
  (set, get) => {
    /** The last queued `track_update` of each track. */
    const trackWrites = new Map<string, Promise<void>>();
    return {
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
          } catch (e) {
            logFailure('track_update', e); // The local change stays.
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
          } catch (e) {
            logFailure('track_update', e);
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
        } catch (e) {
          // The question stays open, and the user learns why.
          get().toast('danger', errorText(e));
        }
      },
      cancelRemove: () => set({ pendingRemove: null }),
    };
  };
