// A job's progress as the page shows it: one figure from 0 to 1 for the whole job, which never
// goes back. A sync reports each of its steps from 0 again (the analysis of clips that had none,
// the comparison of clips, the drift correction), so its steps are laid end to end here.
import type { JobProgressEvent } from '../client/contract';

/** Of a sync that first analyses clips, the part the analysis takes. */
export const SYNC_ANALYSIS_SHARE = 0.5;
/** Of the rest of a sync with drift correction, the part the comparison takes; the correction has the remainder. */
export const SYNC_COMPARE_SHARE = 0.7;

/** What the page knows of a sync while it runs. */
export interface SyncCourse {
  /** Its first step was an analysis. */
  analysed: boolean;
  /** The project corrects drift, so a correction may follow the comparison. */
  driftCorrection: boolean;
}

const unit = (x: number) => (Number.isFinite(x) ? Math.min(1, Math.max(0, x)) : 0);

/** Where a sync's event lies in the whole sync, 0..1. */
export function syncPct(e: Pick<JobProgressEvent, 'phase' | 'pct' | 'message'>, course: SyncCourse): number {
  const pct = unit(e.pct);
  if (e.phase === 'prepare') return pct * SYNC_ANALYSIS_SHARE;
  if (e.message === 'prog.synced') return 1;
  const start = course.analysed ? SYNC_ANALYSIS_SHARE : 0;
  const compare = course.driftCorrection ? SYNC_COMPARE_SHARE : 1;
  if (e.phase === 'drift') return start + (1 - start) * (compare + (1 - compare) * pct);
  if (e.phase === 'load') return start;
  return start + (1 - start) * compare * pct;
}

/**
 * The progress shown after an event of a job: the sync's place in its whole run, any other job's
 * own figure; never below what the job showed before (`shown`, null for its first event).
 */
export function shownPct(e: JobProgressEvent, shown: number | null, course: SyncCourse): number {
  const pct = e.kind === 'sync' ? syncPct(e, course) : unit(e.pct);
  return shown === null ? pct : Math.max(shown, pct);
}
