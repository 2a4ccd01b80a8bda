// Where the user stands in add → synchronise → export: derived afresh from the project view and
// the running job at every render, with the texts of the current language.
import type { ProjectView } from '../client/contract';
import type { ImportFiles, JobRecord } from '../stores/app';
import { translate, translateError } from '../stores/translate';
import { isNeverSynced, isPlaced, isUnmatched } from '../stores/clip-status';

export type StepState = 'ready' | 'running' | 'locked' | 'done';
export type PhaseId =
  'importing' | 'analyzing' | 'syncing' | 'exporting' | 'empty' | 'need_tracks' | 'synced' | 'ready_to_sync';

export interface PhaseStats {
  tracks: number;
  clips: number;
  /** Audio clips with an analysis. */
  prepared: number;
  /** Clips placed by sound or by clock. */
  synced: number;
  /** Clips without a match or too short. */
  failed: number;
  /** Clips added after a sync that placed clips, never synced since. */
  pending: number;
}

export interface PhaseInfo {
  id: PhaseId;
  now: string;
  next: string;
  steps: { add: StepState; sync: StepState; export: StepState };
  locked: { sync?: string; export?: string };
  stats: PhaseStats;
}

/** The counts the phase is decided on. */
export function phaseStats(view: ProjectView | null) {
  const clips = view?.clips ?? [];
  const audio = clips.filter((c) => c.has_audio).length;
  const prepared = clips.filter((c) => c.has_audio && c.prepared).length;
  const synced = clips.filter(isPlaced).length;
  return {
    tracks: view?.tracks.length ?? 0,
    clips: clips.length,
    audio,
    prepared,
    allPrepared: clips.length > 0 && prepared === audio,
    synced,
    failed: clips.filter(isUnmatched).length,
    // Before the first sync every clip is "unsynced"; after one, such a clip came later.
    pending: synced > 0 ? clips.filter(isNeverSynced).length : 0,
  };
}

/** The busy line of imports under way: their file count as far as the core has told it. */
function importingText(files: ImportFiles | null): string {
  if (files?.probing) return translate('prog.importProbe', { done: files.done, total: files.total });
  if (files && files.found > 0) return translate('prog.importFound', { n: files.found });
  return translate('phase.importing.now');
}

type Stats = ReturnType<typeof phaseStats>;
/** A phase without its counts. */
type Phase = Omit<PhaseInfo, 'stats'>;

/** The phase `id` with the states of the add, sync and export steps. */
function phase(
  id: PhaseId,
  [add, sync, exp]: [StepState, StepState, StepState],
  locked: PhaseInfo['locked'],
  now: string,
  next: string,
): Phase {
  return { id, now, next, steps: { add, sync, export: exp }, locked };
}

/** The phase while a job of the project runs; null for none (an FFmpeg download does not count). */
function runningPhase(job: JobRecord | null, s: Stats): Phase | null {
  const jobText = job?.message ? translateError(job.message, job.vars) : '';
  switch (job?.kind) {
    case 'prepare':
      return phase(
        'analyzing',
        ['running', 'locked', 'locked'],
        { sync: translate('lock.waitAnalysis'), export: translate('lock.syncFirst') },
        jobText || translate('phase.analyzing.now', { done: s.prepared, total: s.audio }),
        translate('phase.analyzing.next'),
      );
    case 'sync':
      return phase(
        'syncing',
        ['locked', 'running', 'locked'],
        { export: translate('lock.syncing') },
        jobText,
        translate('phase.syncing.next'),
      );
    case 'export':
      return phase(
        'exporting',
        ['locked', 'locked', 'running'],
        { sync: translate('lock.exporting') },
        jobText,
        translate('phase.exporting.next'),
      );
    default:
      return null;
  }
}

/** Imports under way: the files are read and probed before the analysis starts, so say so at once. */
function importingPhase(files: ImportFiles | null): Phase {
  return phase(
    'importing',
    ['running', 'locked', 'locked'],
    { sync: translate('lock.waitImport'), export: translate('lock.syncFirst') },
    importingText(files),
    translate('phase.importing.next'),
  );
}

/** Where the project stands when nothing runs. */
function restingPhase(s: Stats): Phase {
  if (s.clips === 0) {
    return phase(
      'empty',
      ['ready', 'locked', 'locked'],
      { sync: translate('lock.addMedia'), export: translate('lock.addAndSync') },
      translate('phase.empty.now'),
      translate('phase.empty.next'),
    );
  }
  if (!s.allPrepared) {
    return phase(
      'need_tracks',
      ['ready', 'locked', 'locked'],
      { sync: translate('lock.unprepared'), export: translate('lock.syncFirst') },
      translate('phase.unprepared.now', { n: s.audio - s.prepared }),
      translate('phase.unprepared.next'),
    );
  }
  if (s.tracks < 2) {
    return phase(
      'need_tracks',
      ['ready', 'locked', 'locked'],
      { sync: translate('lock.twoTracks'), export: translate('lock.syncFirst') },
      translate('phase.oneTrack.now', { n: s.prepared }),
      translate('phase.oneTrack.next'),
    );
  }
  if (s.synced === 0) {
    return phase(
      'ready_to_sync',
      ['done', 'ready', 'ready'],
      {},
      translate('phase.ready.now', { tracks: s.tracks, clips: s.clips }),
      translate('phase.ready.next'),
    );
  }
  if (s.pending > 0) {
    // Media added since the sync: the sync step has work again.
    return phase(
      'synced',
      ['done', 'ready', 'ready'],
      {},
      translate('phase.synced.pending', { synced: s.synced, total: s.clips, n: s.pending + s.failed }),
      translate('phase.synced.pendingNext'),
    );
  }
  return phase(
    'synced',
    ['done', 'done', 'ready'],
    {},
    s.failed > 0
      ? translate('phase.synced.partial', { synced: s.synced, total: s.clips, failed: s.failed })
      : translate('phase.synced.all', { n: s.synced }),
    translate('phase.synced.next'),
  );
}

/**
 * The phase of the project with the running job (an FFmpeg download does not count) and the
 * imports under way with their file counts.
 */
export function derivePhase(
  view: ProjectView | null,
  job: JobRecord | null,
  importing = 0,
  files: ImportFiles | null = null,
): PhaseInfo {
  const s = phaseStats(view);
  const stats: PhaseStats = {
    tracks: s.tracks,
    clips: s.clips,
    prepared: s.prepared,
    synced: s.synced,
    failed: s.failed,
    pending: s.pending,
  };
  const now = runningPhase(job, s) ?? (importing > 0 ? importingPhase(files) : restingPhase(s));
  return { ...now, stats };
}

/** A step can be pressed: not locked and not running, except sync, whose press then cancels. */
export function stepEnabled(step: 'add' | 'sync' | 'export', state: StepState): boolean {
  if (state === 'locked') return false;
  return state !== 'running' || step === 'sync';
}
