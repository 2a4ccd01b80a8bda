// The core's jobs as the page follows them (sync, export, analysis, the FFmpeg download), the
// export history and the located FFmpeg; and the import counts the core reports.
import type {
  ExportOptions,
  ExportRow,
  JobDoneEvent,
  JobProgressEvent,
  ProjectView,
  ToolStatus,
} from '../../client/contract';
import type { ImportFiles, JobRecord } from '../app';
import { isPlaced, isUnmatched } from '../clip-status';
import { translate, translateError } from '../translate';
import { errorText, importTotals, logFailure, type AppSlice, type StoreContext } from './context';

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
  exportStart(format: string, options: ExportOptions): Promise<void>;
  loadExports(): Promise<void>;
  clearExports(): Promise<void>;
  /** The core's events and the window's drops, as start-up subscribes them. */
  onJobProgress(event: JobProgressEvent): void;
  onJobDone(event: JobDoneEvent): Promise<void>;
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

export const createJobsSlice =
  (ctx: StoreContext): AppSlice<JobsSlice> =>
  (set, get) => {
    const { getBackend, projectId, reread, imports } = ctx;
    /** Every job of this load that reported progress and has not ended yet. */
    const live = new Map<string, JobRecord>();
    return {
      job: null,
      exports: [],
      ffmpeg: null,
      loadFfmpeg: async () => {
        try {
          set({ ffmpeg: await (await getBackend()).ffmpegStatus() });
        } catch (e) {
          logFailure('ffmpeg_status', e); // The status stays as it was.
        }
      },
      setFfmpeg: (ffmpeg) => set({ ffmpeg }),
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
        if (!job) return get().cancelImports();
        try {
          await (await getBackend()).jobCancel(job.id);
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
    };
  };
