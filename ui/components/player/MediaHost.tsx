// The hidden media elements: one per track, playing the clip under the playhead from the URL the
// shell serves it under, kept in step with the playhead. They serve the sound alone.
import { useEffect, useMemo, useRef, useState } from 'react';
import { useShallow } from 'zustand/react/shallow';
import type { ClipRow, TrackRow } from '../../client/contract';
import { mediaUrl } from '../../client/backend';
import { useAppStore } from '../../stores/app';
import { clipStart } from '../../stores/project-helpers';
import { clipsUnderPlayhead, syncMedia } from './playback';

export interface TrackMediaProps {
  track: TrackRow;
  clip: ClipRow | null;
  clips: readonly ClipRow[];
  playing: boolean;
  playhead: number;
  /** Resolves a file path to its media URL; the shell's loopback server by default. */
  resolveUrl?: (path: string) => Promise<string>;
}

/** A track's hidden element: present only while a clip with a media URL is under the playhead. */
export function TrackMedia({ track, clip, clips, playing, playhead, resolveUrl = mediaUrl }: TrackMediaProps) {
  const [source, setSource] = useState<{ path: string; url: string } | null>(null);
  const element = useRef<HTMLVideoElement>(null);
  const seekLead = useRef(0);
  const seekStartedAt = useRef<number | null>(null);
  const path = clip?.file_path ?? null;
  const start = clip ? clipStart(clip, clips) : 0;

  useEffect(() => {
    if (path === null) {
      setSource(null);
      return;
    }
    let current = true;
    void resolveUrl(path).then(
      (url) => current && setSource(url ? { path, url } : null),
      () => current && setSource(null),
    );
    return () => {
      current = false;
    };
  }, [path, resolveUrl]);

  const url = source && source.path === path ? source.url : null;
  const latest = useRef({ track, playing, playhead, start });
  latest.current = { track, playing, playhead, start };

  const sync = () => {
    const el = element.current;
    if (!el) return;
    const { track: tr, playing: on, playhead: at, start: from } = latest.current;
    const action = syncMedia(el, {
      muted: tr.muted,
      volume: tr.volume,
      playing: on,
      target: Math.max(0, at - from),
      seekLead: seekLead.current,
    });
    if (action === 'seek' && on) seekStartedAt.current = performance.now();
  };

  useEffect(sync, [url, playing, track.muted, track.volume, start, playhead]);

  // Readiness changes re-run the rule: a seek held back for a busy element happens once it is ready.
  useEffect(() => {
    const el = element.current;
    if (!el) return;
    const onReady = () => {
      if (seekStartedAt.current !== null && el.readyState >= 3 && !el.seeking) {
        seekLead.current = (performance.now() - seekStartedAt.current) / 1000;
        seekStartedAt.current = null;
      }
      sync();
    };
    const events = ['loadedmetadata', 'canplay', 'seeked', 'playing'];
    for (const name of events) el.addEventListener(name, onReady);
    return () => {
      for (const name of events) el.removeEventListener(name, onReady);
    };
  }, [url]);

  if (!url) return null;
  return <video ref={element} src={url} data-track={track.id} playsInline preload="auto" width={2} height={2} />;
}

/**
 * One `TrackMedia` per track, in a 2 × 2 px box at the window's bottom left; from the first play or
 * the first opening of the player on: a media element starts a decoding pipeline, whose set-up
 * would hold up the page's frames while media is being added and analysed.
 */
export function MediaHost() {
  const { view, playing, playhead, selected, playerOpen } = useAppStore(
    useShallow((s) => ({
      view: s.view,
      playing: s.playing,
      playhead: s.playhead,
      selected: s.selectedClipId,
      playerOpen: s.playerOpen,
    })),
  );
  const [armed, setArmed] = useState(false);
  useEffect(() => {
    if (playing || playerOpen) setArmed(true);
  }, [playing, playerOpen]);
  const under = useMemo(() => clipsUnderPlayhead(view, playhead, selected), [view, playhead, selected]);
  if (!view || !(armed || playing || playerOpen)) return null;
  return (
    <div
      aria-hidden
      className="pointer-events-none fixed bottom-0 left-0 h-[2px] w-[2px] overflow-hidden opacity-[0.01]"
    >
      {view.tracks.map((track) => (
        <TrackMedia
          key={track.id}
          track={track}
          clip={under.get(track.id) ?? null}
          clips={view.clips}
          playing={playing}
          playhead={playhead}
        />
      ))}
    </div>
  );
}
