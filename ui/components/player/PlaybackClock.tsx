// Moves the store's playhead by the page's animation-frame clock while playing; stops at the end.
import { useEffect, useMemo } from 'react';
import { useShallow } from 'zustand/react/shallow';
import { appStore, useAppStore } from '../../stores/app';
import { timelineDuration } from '../../stores/project-helpers';
import { advancePlayhead } from './playback';

/** Draws nothing; runs the clock while `playing` is true. */
export function PlaybackClock() {
  const { playing, clips } = useAppStore(useShallow((s) => ({ playing: s.playing, clips: s.view?.clips })));
  const duration = useMemo(() => timelineDuration(clips ?? []), [clips]);

  useEffect(() => {
    if (!playing) return;
    let last = performance.now();
    let frame = 0;
    const tick = (now: number) => {
      const elapsed = Math.max(0, now - last) / 1000;
      last = now;
      // Read anew every frame, so seeks made while playing take effect at once.
      const { playhead, setPlayhead, setPlaying } = appStore.getState();
      const step = advancePlayhead(playhead, elapsed, duration);
      setPlayhead(step.playhead);
      if (step.ended) {
        setPlaying(false);
        return;
      }
      frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(frame);
  }, [playing, duration]);

  return null;
}
