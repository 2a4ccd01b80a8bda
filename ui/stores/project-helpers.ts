// Pure helpers over the project view: clip positions (seconds), the timeline's length, the
// automatic project name, warning merging, the rows a re-read left as they were and the drop
// target under a page position (CSS px).
import { shallow } from 'zustand/shallow';
import type { ClipRow, ProjectView, Warning } from '../client/contract';
import { isPlaced } from './clip-status';

/** Gap between unsynced clips laid end to end on their track, in seconds. */
export const UNSYNCED_GAP_S = 1;

/** The clip's start on the timeline: its sync offset, else end to end on its own track. */
export function clipStart(clip: ClipRow, clips: readonly ClipRow[]): number {
  if (clip.sync_offset_s !== null && clip.sync_offset_s !== undefined) return clip.sync_offset_s;
  const track = clips
    .map((c, index) => ({ c, index }))
    .filter(({ c }) => c.track_id === clip.track_id)
    .sort((a, b) => a.c.sort_order - b.c.sort_order || a.index - b.index);
  let start = 0;
  for (const { c } of track) {
    if (c.id === clip.id) return start;
    start += c.duration_s + UNSYNCED_GAP_S;
  }
  return start;
}

/** The end of the last clip in seconds; 0 without clips. */
export function timelineDuration(clips: readonly ClipRow[]): number {
  return clips.reduce((end, c) => Math.max(end, clipStart(c, clips) + c.duration_s), 0);
}

/** Room left after the last clip when the whole timeline is fitted to the canvas, px. */
export const FIT_MARGIN = 24;
/** Room left after the last clip when scrolling right ends, px. */
export const SCROLL_END_ROOM = 120;

/** The zoom (px per second) at which the whole timeline fills a canvas this wide; null when there is nothing to fit. */
export function fitZoom(canvasWidth: number, clips: readonly ClipRow[]): number | null {
  const available = canvasWidth - FIT_MARGIN;
  const duration = timelineDuration(clips);
  return duration > 0 && available > 0 ? available / duration : null;
}

/**
 * The largest horizontal scroll on a canvas this wide: none while the whole timeline fits beside
 * the fit margin, else the timeline's end SCROLL_END_ROOM px from the canvas's right edge.
 */
export function maxScrollX(clips: readonly ClipRow[], zoom: number, width: number): number {
  const end = timelineDuration(clips) * zoom;
  return end + FIT_MARGIN <= width ? 0 : Math.max(0, end + SCROLL_END_ROOM - width);
}

// Common folders that only name a mount root or a user's account: never a project's name.
function isRootOrAccount(run: readonly string[]): boolean {
  const [first, second] = run;
  if (run.length === 1) return ['Volumes', 'Users', 'home', 'media', 'mnt', 'run'].includes(first);
  if (run.length === 2) return ['Users', 'home', 'media'].includes(first) || (first === 'run' && second === 'media');
  if (run.length === 3) return first === 'run' && second === 'media';
  return false;
}

/** The folder that holds all sources, as a project name; null when there is none worth using. */
export function guessProjectName(view: ProjectView): string | null {
  const sources: string[] = [];
  for (const track of view.tracks) {
    if (track.source_path) {
      sources.push(track.source_path);
      continue;
    }
    const first = view.clips.find((c) => c.track_id === track.id);
    if (first)
      sources.push(
        first.file_path.slice(0, Math.max(first.file_path.lastIndexOf('/'), first.file_path.lastIndexOf('\\'))),
      );
  }
  if (sources.length === 0) return null;
  const lists = sources.map((s) =>
    s
      .replaceAll('\\', '/')
      .split('/')
      .filter((p) => p !== '')
      .slice(0, -1),
  );
  let run = lists[0];
  for (const list of lists.slice(1)) {
    let n = 0;
    while (n < run.length && n < list.length && run[n] === list[n]) n++;
    run = run.slice(0, n);
  }
  if (run.length === 0 || isRootOrAccount(run)) return null;
  const name = run[run.length - 1];
  return name === 'Volumes' || name === 'Users' ? null : name;
}

/** Current warnings with the incoming ones: a known code is replaced in place, a new one appended. */
export function mergeWarnings(current: readonly Warning[], incoming: readonly Warning[]): Warning[] {
  const byCode = new Map<string, Warning>();
  for (const w of current) byCode.set(w.code, w);
  for (const w of incoming) byCode.set(w.code, w);
  return [...byCode.values()];
}

/** Warnings that state what an add achieved ("nothing was found", "already in the project"). */
const ADD_OUTCOME_CODES: readonly string[] = ['nothing_added', 'already_added'];

/**
 * The warnings after an add answered: an add that brought clips makes the outcome of every
 * earlier add false, so those warnings go first; the add's own warnings then merge as ever.
 */
export function warningsAfterAdd(current: readonly Warning[], incoming: readonly Warning[], added: boolean): Warning[] {
  const kept = added ? current.filter((w) => !ADD_OUTCOME_CODES.includes(w.code)) : current;
  return mergeWarnings(kept, incoming);
}

/**
 * A fresh read of the project that keeps the current view's clip and track lists where it brings
 * them back unchanged, as most job ends and settings do: what draws from those lists (the timeline
 * is most of the window) then sees nothing new and repaints nothing.
 */
export function keepUnchangedRows(current: ProjectView | null, fresh: ProjectView): ProjectView {
  if (!current || current.project.id !== fresh.project.id) return fresh;
  const same = <T extends object>(a: readonly T[], b: readonly T[]) =>
    a.length === b.length && a.every((row, i) => shallow(row, b[i]));
  const clips = same(current.clips, fresh.clips) ? current.clips : fresh.clips;
  const tracks = same(current.tracks, fresh.tracks) ? current.tracks : fresh.tracks;
  return clips === fresh.clips && tracks === fresh.tracks ? fresh : { ...fresh, clips, tracks };
}

/** The track id of the row under a page position, or "new" for anywhere else. */
export function dropTargetAt(position: { x: number; y: number } | null | undefined): string {
  if (!position || typeof document === 'undefined') return 'new';
  const element = document.elementFromPoint(position.x, position.y);
  const row = element?.closest('[data-drop-track]');
  return row?.getAttribute('data-drop-track') ?? 'new';
}

/**
 * How high a clip lies where clips of one track overlap: the selected clip on top, then the clips
 * the sync placed, then the rest. Drawing, hit testing and playback follow the same layers.
 */
function clipLayer(clip: ClipRow, selectedId: string | null): number {
  if (clip.id === selectedId) return 2;
  return isPlaced(clip) ? 1 : 0;
}

/** The clips in drawing order: lowest layer first; in a layer the first in view order last, on top. */
export function drawingOrder(clips: readonly ClipRow[], selectedId: string | null): ClipRow[] {
  return clips
    .map((c, i) => ({ c, i, layer: clipLayer(c, selectedId) }))
    .sort((a, b) => a.layer - b.layer || b.i - a.i)
    .map((e) => e.c);
}

/** The one of the given clips (those covering a point) drawn on top, or null. */
export function topmostClip(covering: readonly ClipRow[], selectedId: string | null): ClipRow | null {
  let best: ClipRow | null = null;
  for (const c of covering) if (best === null || clipLayer(c, selectedId) > clipLayer(best, selectedId)) best = c;
  return best;
}
