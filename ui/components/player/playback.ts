// The player's rules: the timecode's frame rate, the clip under the playhead per track, one clock
// step, and keeping a media element in step with the playhead. Times are seconds.
import type { ClipRow, ProjectView } from '../../client/contract';
import { clipStart, topmostClip } from '../../stores/project-helpers';

export const DEFAULT_FPS = 30;
/** While playing, an element is pulled back only beyond this distance from the playhead. */
export const PLAY_TOLERANCE_S = 0.15;
/** While stopped, every element sits this close to the playhead. */
export const STOP_TOLERANCE_S = 0.001;
/** Enough data to play on (HAVE_FUTURE_DATA). */
const HAVE_FUTURE_DATA = 3;
/** Metadata known, so a seek is real (HAVE_METADATA). */
const HAVE_METADATA = 1;
/** The lead added to a seek while playing never exceeds this. */
export const MAX_SEEK_LEAD_S = 2;

/** Frame rate of the first clip with a complete rate, else 30. */
export function timecodeRate(clips: readonly ClipRow[]): number {
  const clip = clips.find(
    (c) => (c.fps_num ?? 0) !== 0 && (c.fps_den ?? 0) !== 0 && c.fps_num !== null && c.fps_den !== null,
  );
  return clip ? clip.fps_num! / clip.fps_den! : DEFAULT_FPS;
}

/**
 * Per track id, the clip covering the playhead (start inclusive, end exclusive) that the timeline
 * draws on top: the selected clip, then a synced one, then the first in view order.
 */
export function clipsUnderPlayhead(
  view: ProjectView | null,
  playhead: number,
  selectedId: string | null = null,
): Map<string, ClipRow> {
  const out = new Map<string, ClipRow>();
  if (!view) return out;
  for (const track of view.tracks) {
    const clip = topmostClip(
      view.clips.filter((c) => {
        if (c.track_id !== track.id) return false;
        const start = clipStart(c, view.clips);
        return start <= playhead && playhead < start + c.duration_s;
      }),
      selectedId,
    );
    if (clip) out.set(track.id, clip);
  }
  return out;
}

/** One clock step: the new playhead and whether the end was reached. */
export function advancePlayhead(
  playhead: number,
  elapsedS: number,
  duration: number,
): { playhead: number; ended: boolean } {
  const next = playhead + elapsedS;
  return next >= duration ? { playhead: duration, ended: true } : { playhead: next, ended: false };
}

/** The parts of a media element the player drives. */
export interface MediaLike {
  muted: boolean;
  volume: number;
  currentTime: number;
  paused: boolean;
  seeking: boolean;
  readyState: number;
  play(): Promise<void> | void;
  pause(): void;
}

export interface SyncInput {
  muted: boolean;
  volume: number;
  playing: boolean;
  /** Where the element should be in its file: playhead minus the clip's start, not below 0. */
  target: number;
  /** Seconds the last seek took; while playing a seek aims this far ahead. */
  seekLead: number;
}

/** What `syncMedia` did, for the caller's seek timing. */
export type SyncAction = 'none' | 'seek' | 'start-position';

/**
 * Applies mute and volume, seeks when the element strays (never while it is still seeking, and
 * while playing only once it has data to play on, so that slow media is not re-seeked over and
 * over), then plays or pauses it.
 */
export function syncMedia(el: MediaLike, input: SyncInput): SyncAction {
  el.muted = input.muted;
  el.volume = Math.min(1, Math.max(0, Number.isFinite(input.volume) ? input.volume : 1));
  let action: SyncAction = 'none';
  const difference = Math.abs(el.currentTime - input.target);
  const tolerance = input.playing ? PLAY_TOLERANCE_S : STOP_TOLERANCE_S;
  if (difference > tolerance && !el.seeking) {
    if (el.readyState < HAVE_METADATA) {
      // Before metadata a new time only sets where loading starts: no request, so always fine.
      el.currentTime = input.target;
      action = 'start-position';
    } else if (!input.playing || el.readyState >= HAVE_FUTURE_DATA) {
      el.currentTime = input.playing
        ? input.target + Math.min(MAX_SEEK_LEAD_S, Math.max(0, input.seekLead))
        : input.target;
      action = 'seek';
    }
  }
  if (input.playing && el.paused) {
    try {
      const started = el.play();
      if (started && typeof started.catch === 'function') started.catch(() => undefined);
    } catch {
      // A refusal leaves the element silent.
    }
  } else if (!input.playing && !el.paused) {
    el.pause();
  }
  return action;
}
