// The core's jobs as the page follows them (sync, export, analysis, the FFmpeg download), the
// export history and the located FFmpeg; and the import counts the core reports.
import type {
  ExportFormat,
  ExportOptions,
  ExportRow,
  JobDoneEvent,
  JobProgressEvent,
  ProjectView,
  StartedJob,
  ToolStatus,
} from '../../client/contract';
import type { CoreEvent } from '../event-frames';
import { defaultExportChoice, type ExportChoice } from '../export-choice';
import type { ImportFiles, JobRecord } from '../app';
import { isPlaced, isUnmatched } from '../clip-status';
import { shownPct } from '../job-progress';
import { translate, translateError } from '../translate';
import {
  errorText,
  importTotals,
  logFailure,
  type AppSlice,
  type StoreContext,
  type StoreGet,
  type StoreSet,
} from './context';

export interface JobsSlice {
  job: JobRecord | null;
  exports: ExportRow[];
  ffmpeg: ToolStatus | null;
  loadFfmpeg(): Promise<void>;
  setFfmpeg(status: ToolStatus): void;
  sync(): Promise<void>;
  /** The running job, or without one the imports under way. */
  cancelJob(): Promise<void>;
  /** The imports under way, each by the id its counts came with. */
  cancelImports(): Promise<void>;
  exportStart(format: ExportFormat, options: ExportOptions): Promise<void>;
  /** The export panel's format and options; the defaults while it is not shown. */
  exportChoice: ExportChoice;
  setExportChoice(choice: ExportChoice): void;
  /** Starts an export of the panel's choice, as its Export button does. */
  exportChosen(): Promise<void>;
  loadExports(): Promise<void>;
  clearExports(): Promise<void>;
  /** The core's events and the window's drops, as start-up subscribes them. */
  onJobProgress(event: JobProgressEvent): void;
  onJobDone(event: JobDoneEvent): Promise<void>;
  /** A frame's worth of the core's events, in the order sent: one store change for all of them. */
  onCoreEvents(batch: readonly CoreEvent[]): void;
  /**
   * A job a command answered that it started (a sync, an export, the analysis of added media),
   * followed before its first event: the store change that shows it, or null when its end was
   * already heard.
   */
  jobStarted(started: StartedJob, view: ProjectView): Pick<JobsSlice, 'job'> | null;
}

/** A started job's line until its own first event: what it begins with. */
function startedRecord(started: StartedJob, view: ProjectView): JobRecord {
  const first = { id: started.job_id, kind: started.kind, pct: 0, vars: null };
  if (started.kind === 'prepare') {
    const total = view.clips.filter((c) => c.has_audio && !c.prepared).length;
    return { ...first, phase: 'prepare', message: 'prog.analyze', vars: { done: 0, total } };
  }
  if (started.kind === 'sync') return { ...first, phase: 'load', message: 'prog.loading' };
  if (started.kind === 'export') return { ...first, phase: 'export', message: 'prog.buildTimeline' };
  return { ...first, phase: started.kind, message: '' };
}

/** The job the page shows among those running: a sync or an export before an analysis, the download last. */
function foremostJob(live: ReadonlyMap<string, JobRecord>): JobRecord | null {
  const rank = (j: JobRecord) => (j.kind === 'sync' || j.kind === 'export' ? 0 : j.kind === 'prepare' ? 1 : 2);
  let best: JobRecord | null = null;
  for (const j of live.values()) if (best === null || rank(j) < rank(best)) best = j;
  return best;
}

/** One "import" progress event as counts, or null for the import's end. */
function importCount(e: JobProgressEvent): ImportFiles | null {
  const num = (name: string) => Number(e.vars?.[name] ?? 0) || 0;
  if (e.message === 'prog.importFound') return { found: num('n'), done: 0, total: 0, probing: false };
  if (e.message === 'prog.importProbe')
    return { found: num('total'), done: num('done'), total: num('total'), probing: true };
  return null;
}

/**
 * The jobs of this load as their events told them; an import's counts go to `imports` instead.
 * driftCorrection tells whether the project corrects drift, which a sync's progress is laid out by;
 * importing whether any import's call is under way.
 */
function jobBook(
  { imports, answeredImports }: Pick<StoreContext, 'imports' | 'answeredImports'>,
  driftCorrection: () => boolean,
  importing: () => boolean,
) {
  /** Every job of this load that reported progress and has not ended yet. */
  const live = new Map<string, JobRecord>();
  /** Jobs whose end was heard: a command's late answer naming one must not bring it back. */
  const ended = new Set<string>();
  /** Syncs that began by analysing clips. */
  const analysedFirst = new Set<string>();
  /** Jobs shown from their command's answer whose own first event has not come yet. */
  const unheard = new Set<string>();

  /** Notes one progress event: what it changed, the jobs, an import's counts or nothing. */
  const noteProgress = (e: JobProgressEvent): 'job' | 'counts' | null => {
    if (e.kind === 'import') {
      // An import is no job: its counts only feed the busy line while its call is under way. Its
      // end keeps its last counts: the line holds them until the answer brings the clips. Counts
      // that come when no call is under way are of an import that has answered, as are any later
      // ones under its id: they would add to the next import's.
      if (answeredImports.has(e.job_id) || !importing()) {
        answeredImports.add(e.job_id);
        return null;
      }
      const count = importCount(e);
      if (!count) return null;
      imports.set(e.job_id, count);
      return 'counts';
    }
    if (ended.has(e.job_id)) return null;
    // The line shown from the answer is no event of the job's: its first one starts its course.
    const before = unheard.delete(e.job_id) ? undefined : live.get(e.job_id);
    if (e.kind === 'sync' && e.phase === 'prepare' && !before) analysedFirst.add(e.job_id);
    const course = { analysed: analysedFirst.has(e.job_id), driftCorrection: driftCorrection() };
    live.set(e.job_id, {
      id: e.job_id,
      kind: e.kind,
      phase: e.phase,
      pct: shownPct(e, before ? before.pct : null, course),
      message: e.message,
      vars: e.vars ?? null,
    });
    return 'job';
  };

  /** Notes one job's end; the job record stays shown until its re-read lands. */
  const noteDone = (e: JobDoneEvent) => {
    // Another job's end leaves the running job's record alone.
    live.delete(e.job_id);
    ended.add(e.job_id);
    analysedFirst.delete(e.job_id);
    unheard.delete(e.job_id);
  };

  /**
   * Notes a job its command answered it started; false when its end was heard already. Its
   * events may have come first: then they stand.
   */
  const noteStarted = (started: StartedJob, view: ProjectView): boolean => {
    if (ended.has(started.job_id)) return false;
    if (!live.has(started.job_id)) {
      live.set(started.job_id, startedRecord(started, view));
      unheard.add(started.job_id);
    }
    return true;
  };

  return { live, noteProgress, noteDone, noteStarted };
}

/** A job's end told to the user, with what its kind leads to: the step, FFmpeg's status, the exports. */
async function reportJobEnd(
  e: JobDoneEvent,
  view: ProjectView,
  live: ReadonlyMap<string, JobRecord>,
  set: StoreSet,
  get: StoreGet,
) {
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
    // Clips left unanalysed (files unreadable, a full disk) are told by the job's warning, not
    // called ready.
    if (!view.clips.some((c) => c.has_audio && !c.prepared))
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
    // An export that shipped a clip otherwise than the project asked says so, not plain success.
    const note = get().exports[0]?.status === 'done' ? get().exports[0]?.error : null;
    if (note) toast('info', translateError(note));
    else toast('success', translate('toast.exportDone'));
  }
}

/** The slice's state, with the actions of the groups below. */
export const createJobsSlice =
  (ctx: StoreContext): AppSlice<JobsSlice> =>
  (set, get, api) => {
    const starting: Starting = { job: null };
    return {
      job: null,
      exports: [],
      ffmpeg: null,
      exportChoice: defaultExportChoice,
      ...ffmpegActions(ctx)(set, get, api),
      ...syncActions(ctx, starting)(set, get, api),
      ...exportActions(ctx, starting)(set, get, api),
      ...eventActions(ctx)(set, get, api),
    };
  };

/**
 * A sync or an export asked of the core and not answered yet: its answer's job id, null when it
 * failed. The page shows the job from that answer; until then a second start would only be
 * refused, and a cancel waits for it.
 */
interface Starting {
  job: Promise<string | null> | null;
}

/**
 * Asks the core to start a job and adopts it from the answer, so that from then on the page shows
 * it running and a cancel reaches it, before its first event. Resolves to the store change that
 * shows it, null when its end was heard already (or nothing was started: a start already asked,
 * or a failure, which gives its toast).
 */
async function startJob(
  starting: Starting,
  kind: 'sync' | 'export',
  start: () => Promise<string>,
  get: StoreGet,
): Promise<Pick<JobsSlice, 'job'> | null | undefined> {
  if (starting.job) return undefined;
  const asked = start();
  starting.job = asked.then(
    (id) => id,
    () => null,
  );
  try {
    const jobId = await asked;
    const view = get().view;
    return view ? get().jobStarted({ job_id: jobId, kind }, view) : null;
  } catch (e) {
    get().toast('danger', errorText(e));
    return undefined;
  } finally {
    starting.job = null;
  }
}

type FfmpegActions = Pick<JobsSlice, 'loadFfmpeg' | 'setFfmpeg'>;

/** The located FFmpeg as the core reports it. */
const ffmpegActions =
  ({ getBackend }: StoreContext): AppSlice<FfmpegActions> =>
  (set) => ({
    loadFfmpeg: async () => {
      try {
        set({ ffmpeg: await (await getBackend()).ffmpegStatus() });
      } catch (e) {
        logFailure('ffmpeg_status', e); // The status stays as it was.
      }
    },
    setFfmpeg: (ffmpeg) => set({ ffmpeg }),
  });

type SyncActions = Pick<JobsSlice, 'sync' | 'cancelJob' | 'cancelImports'>;

/** Starting a sync, and cancelling the running job or the imports under way. */
const syncActions =
  ({ getBackend, imports }: StoreContext, starting: Starting): AppSlice<SyncActions> =>
  (set, get) => ({
    sync: async () => {
      const view = get().view;
      if (!view) return;
      const { id } = view.project;
      const drift = view.project.drift_correction;
      const job = await startJob(starting, 'sync', async () => (await getBackend()).syncStart(id, drift), get);
      // A sync whose end came first has moved the step itself.
      if (job) set({ step: 'sync', ...job });
    },
    cancelJob: async () => {
      // A sync or an export asked for and not answered yet is the one the user just started.
      const asked = starting.job ? await starting.job : null;
      const id = asked ?? get().job?.id;
      if (!id) return get().cancelImports();
      try {
        // Refused when the job had already done its work (or ended): its end tells how it went.
        if (!(await (await getBackend()).jobCancel(id))) get().toast('info', translate('toast.cancelTooLate'));
      } catch (e) {
        logFailure('job_cancel', e); // The job's own events tell how it went on.
      }
    },
    cancelImports: async () => {
      for (const id of [...imports.keys()]) {
        try {
          await (await getBackend()).jobCancel(id);
        } catch (e) {
          logFailure('job_cancel', e); // The import's answer tells how it went on.
        }
      }
    },
  });

type ExportActions = Pick<
  JobsSlice,
  'exportStart' | 'setExportChoice' | 'exportChosen' | 'loadExports' | 'clearExports'
>;

/** Starting an export, and the project's export history. */
const exportActions =
  ({ getBackend, projectId }: StoreContext, starting: Starting): AppSlice<ExportActions> =>
  (set, get) => ({
    exportStart: async (format, options) => {
      const start = async () => (await getBackend()).exportStart(projectId(), format, options);
      const job = await startJob(starting, 'export', start, get);
      if (job) set(job);
    },
    setExportChoice: (exportChoice) => set({ exportChoice }),
    exportChosen: () => {
      const { format, options } = get().exportChoice;
      return get().exportStart(format, { ...options });
    },
    loadExports: async () => {
      try {
        set({ exports: await (await getBackend()).exportHistory(projectId()) });
      } catch (e) {
        logFailure('export_history', e); // The list stays.
      }
    },
    clearExports: async () => {
      try {
        await (await getBackend()).exportClear(projectId());
        set({ exports: [] });
      } catch (e) {
        // The list stays, and the user learns why.
        get().toast('danger', errorText(e));
      }
    },
  });

type EventActions = Pick<JobsSlice, 'onJobProgress' | 'onJobDone' | 'onCoreEvents' | 'jobStarted'>;

/** The core's events as they come, and the jobs that commands answered they started. */
const eventActions =
  ({ reread, imports, answeredImports }: StoreContext): AppSlice<EventActions> =>
  (set, get) => {
    const { live, noteProgress, noteDone, noteStarted } = jobBook(
      { imports, answeredImports },
      () => get().view?.project.drift_correction ?? false,
      () => get().importing > 0,
    );

    /** What follows a job's end: the re-read, the job record and the toast. */
    const finishJob = async (e: JobDoneEvent) => {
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
      await reportJobEnd(e, view, live, set, get);
    };

    return {
      onJobProgress: (e) => get().onCoreEvents([{ name: 'job:progress', payload: e }]),
      onJobDone: (e) => {
        noteDone(e);
        return finishJob(e);
      },
      onCoreEvents: (batch) => {
        // As if applied one by one: a job's end leaves its record shown until its re-read lands.
        let job: JobRecord | null | undefined;
        let counts = false;
        const finished: JobDoneEvent[] = [];
        for (const event of batch) {
          if (event.name === 'job:progress') {
            const changed = noteProgress(event.payload);
            if (changed === 'job') job = foremostJob(live);
            else counts ||= changed === 'counts';
          } else if (event.name === 'job:done') {
            noteDone(event.payload);
            finished.push(event.payload);
          } else {
            get().onMediaWarning(event.payload);
          }
        }
        if (job !== undefined || counts)
          set({ ...(job !== undefined ? { job } : {}), ...(counts ? { importFiles: importTotals(imports) } : {}) });
        for (const e of finished) void finishJob(e);
      },
      jobStarted: (started, view) => (noteStarted(started, view) ? { job: foremostJob(live) } : null),
    };
  };
