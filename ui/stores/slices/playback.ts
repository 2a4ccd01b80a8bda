// The playhead (seconds), playback, the player panel and the selected clip.
import { isUnmatched } from '../clip-status';
import { clipStart } from '../project-helpers';
import { translate } from '../translate';
import type { AppSlice } from './context';

export interface PlaybackSlice {
  selectedClipId: string | null;
  playhead: number;
  playing: boolean;
  playerOpen: boolean;
  setPlayhead(seconds: number): void;
  setPlaying(playing: boolean): void;
  togglePlayer(): void;
  stepFrames(frames: number): void;
  jumpUnsynced(direction: 1 | -1): void;
  select(clipId: string | null): void;
}

/** Frame rate for stepping when no clip has a usable one. */
const DEFAULT_FPS = 30;

export const createPlaybackSlice = (): AppSlice<PlaybackSlice> => (set, get) => {
  return {
    selectedClipId: null,
    playhead: 0,
    playing: false,
    playerOpen: false,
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

    select: (selectedClipId) => set({ selectedClipId }),
  };
};
