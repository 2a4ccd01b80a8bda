// What a clip's sync status means to the page: the one place that reads `sync_status`, so that
// "synced", "not synced" and "never synced" mean the same on the timeline, the player, the steps
// and the toasts.
import type { ClipRow } from '../client/contract';

type Status = Pick<ClipRow, 'sync_status'>;

/** Placed on the timeline: by its sound, or by its recording clock beside clips placed by sound. */
export const isPlaced = (c: Status): boolean => c.sync_status === 'synced' || c.sync_status === 'by_clock';

/** Placed by its sound. */
export const isSyncedBySound = (c: Status): boolean => c.sync_status === 'synced';

/** Placed by its recording clock only (accurate to about a second). */
export const isByClock = (c: Status): boolean => c.sync_status === 'by_clock';

/** A sync compared the clip and found no place for it: no match, or too short to compare. */
export const isUnmatched = (c: Status): boolean => c.sync_status === 'failed' || c.sync_status === 'too_short';

/** Marked as not synced on the timeline: unmatched, or without sound to compare. */
export const isMarkedUnsynced = (c: Status): boolean => isUnmatched(c) || c.sync_status === 'no_audio';

/** Not compared by any sync yet (added since the last one, or before the first). */
export const isNeverSynced = (c: Status): boolean => c.sync_status === 'unsynced';
