// Rules of one track row: its colour, its unsynced count, whether it is soloed, and what a rename
// commits.
import type { ClipRow, TrackRow } from '../../client/contract';
import { isUnmatched } from '../../stores/clip-status';

/** The six track colours; the first four follow the skin. */
export const trackPalette = [
  'var(--color-accent)',
  'var(--color-success)',
  'var(--color-warning)',
  'var(--color-playhead)',
  '#b48cff',
  '#5fd3e8',
] as const;

/** The track's own colour, else the palette's by sort_order (negative orders wrap too). */
export function trackColor(track: Pick<TrackRow, 'color' | 'sort_order'>): string {
  if (track.color) return track.color;
  const n = trackPalette.length;
  return trackPalette[((track.sort_order % n) + n) % n];
}

/** Clips of the track that failed to synchronise (failed or too short). */
export function unsyncedCount(trackId: string, clips: readonly ClipRow[]): number {
  return clips.filter((c) => c.track_id === trackId && isUnmatched(c)).length;
}

/** More than one track, this one audible and every other muted. */
export function isSoloed(trackId: string, tracks: readonly TrackRow[]): boolean {
  return tracks.length > 1 && tracks.every((t) => (t.id === trackId ? !t.muted : t.muted));
}

/** What committing the rename field does: the name to send (or null) and the field's text after. */
export function commitRename(editText: string, currentName: string): { send: string | null; text: string } {
  const trimmed = editText.trim();
  if (trimmed !== '' && trimmed !== currentName) return { send: trimmed, text: trimmed };
  return { send: null, text: currentName };
}
