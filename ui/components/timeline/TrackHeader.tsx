// One row of the timeline's header column: colour, source number, kind, name (renamed in place),
// mute (right click: solo), volume and the row's context menu; a drop target for its track.
import { memo, useRef, useState } from 'react';
import * as Slider from '@radix-ui/react-slider';
import { Mic, Video, Volume2, VolumeX } from 'lucide-react';
import { shallow } from 'zustand/shallow';
import { useShallow } from 'zustand/react/shallow';
import type { TrackPatch, TrackRow } from '../../client/contract';
import { useAppStore } from '../../stores/app';
import { useTranslate, type Translate } from '../../stores/translate';
import { Tooltip } from '../controls/Tooltip';
import { commitRename, isSoloed, trackColor, unsyncedCount } from './track';
import { TrackMenu } from './TrackMenu';

/** A track, its 0-based position and the row height in px. */
export interface TrackHeaderProps {
  track: TrackRow;
  index: number;
  height: number;
}

/**
 * One track's row. Memoised: the timeline renders on every playhead move, a row only when its own
 * inputs do; a re-read project brings equal tracks as new objects, so the track is compared field by field.
 */
export const TrackHeader = memo(function TrackHeader({ track, index, height }: TrackHeaderProps) {
  const t = useTranslate();
  // Counts, not the view: a re-read of the project (each job's end) renders only the rows whose
  // counts or solo state changed.
  const {
    clipCount,
    unsynced,
    soloed,
    dragOver,
    dragTarget,
    updateTrack,
    soloTrack,
    askRemove,
    pickFolders,
    pickMedia,
  } = useAppStore(
    useShallow((s) => ({
      clipCount: s.view?.clips.filter((c) => c.track_id === track.id).length ?? 0,
      unsynced: unsyncedCount(track.id, s.view?.clips ?? []),
      soloed: isSoloed(track.id, s.view?.tracks ?? []),
      dragOver: s.dragOver,
      dragTarget: s.dragTarget,
      updateTrack: s.updateTrack,
      soloTrack: s.soloTrack,
      askRemove: s.askRemove,
      pickFolders: s.pickFolders,
      pickMedia: s.pickMedia,
    })),
  );
  const rename = useRename(track, updateTrack);
  const [menuAt, setMenuAt] = useState<{ x: number; y: number } | null>(null);

  const highlight = dragOver && dragTarget === track.id;
  const toggleMute = () => void updateTrack(track.id, { muted: !track.muted });

  return (
    <div
      role="row"
      data-drop-track={track.id}
      aria-label={t('track.aria', { name: track.name, n: clipCount, state: t(track.muted ? 'track.off' : 'track.on') })}
      style={{ height }}
      onContextMenu={(e) => {
        e.preventDefault();
        setMenuAt({ x: e.clientX, y: e.clientY });
      }}
      className={[
        // Two lines: the name gets the column's width (about 20 characters), the controls go below.
        'relative flex shrink-0 flex-col justify-center gap-[2px] border-b border-r border-border px-[10px] text-[13px]',
        track.muted ? 'text-text-faint' : 'text-text',
        highlight ? 'bg-accent-soft outline-2 -outline-offset-2 outline-accent' : '',
      ].join(' ')}
    >
      <span aria-hidden className="absolute inset-y-0 left-0 w-[3px]" style={{ background: trackColor(track) }} />
      <div className="flex min-w-0 items-center gap-2">
        <SourceMark number={index + 1} kind={track.kind} t={t} />
        <TrackName name={track.name} unsynced={unsynced} rename={rename} t={t} />
      </div>
      <div className="flex items-center gap-2 pl-[20px]">
        <MuteButton
          muted={track.muted}
          soloed={soloed}
          onToggle={toggleMute}
          onSolo={() => void soloTrack(track.id)}
          t={t}
        />
        <VolumeSlider
          volume={track.volume}
          onChange={(volume) => void updateTrack(track.id, { volume })}
          label={t('track.volume')}
        />
      </div>
      <TrackMenu
        at={menuAt}
        onClose={() => setMenuAt(null)}
        soloed={soloed}
        muted={track.muted}
        onRename={rename.start}
        onAddFolder={() => void pickFolders(track.id)}
        onAddFiles={() => void pickMedia(track.id)}
        onSolo={() => void soloTrack(track.id)}
        onMute={toggleMute}
        onRemove={() => askRemove('track', track.id)}
        t={t}
      />
    </div>
  );
}, sameRow);

function sameRow(a: TrackHeaderProps, b: TrackHeaderProps): boolean {
  return a.index === b.index && a.height === b.height && shallow(a.track, b.track);
}

interface Rename {
  editing: boolean;
  text: string;
  setText: (text: string) => void;
  start: () => void;
  /** Ends editing and sends the trimmed name when it changed. */
  commit: () => void;
  /** Ends editing and puts the track's name back. */
  cancel: () => void;
}

/** The rename in place: started by a double click or the menu, ended by Enter, Escape or a blur. */
function useRename(track: TrackRow, updateTrack: (trackId: string, patch: TrackPatch) => Promise<void>): Rename {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(track.name);
  // Escape ends editing; the blur that follows must not commit.
  const cancelled = useRef(false);
  return {
    editing,
    text,
    setText,
    start: () => {
      cancelled.current = false;
      setEditing(true);
    },
    commit: () => {
      if (cancelled.current) return;
      setEditing(false);
      const { send, text: after } = commitRename(text, track.name);
      setText(after);
      if (send !== null) void updateTrack(track.id, { name: send });
    },
    cancel: () => {
      cancelled.current = true;
      setText(track.name);
      setEditing(false);
    },
  };
}

/** The source's number (its position from 1) and an icon of its kind. */
function SourceMark({ number, kind, t }: { number: number; kind: TrackRow['kind']; t: Translate }) {
  return (
    <>
      <Tooltip label={t('track.source', { n: number })}>
        <span className="flex h-[12px] min-w-[12px] shrink-0 items-center justify-center rounded-full bg-surface-raised font-mono text-[11px] leading-[12px] text-text-muted">
          {number}
        </span>
      </Tooltip>
      {kind === 'video' ? (
        <Video aria-hidden size={15} className="shrink-0 text-text-muted" />
      ) : (
        <Mic aria-hidden size={15} className="shrink-0 text-text-muted" />
      )}
    </>
  );
}

/** The name, or the field that renames it, and the count of the track's unsynced clips. */
function TrackName({ name, unsynced, rename, t }: { name: string; unsynced: number; rename: Rename; t: Translate }) {
  return (
    <div className="flex min-w-0 flex-1 items-center gap-1">
      {rename.editing ? (
        <input
          autoFocus
          aria-label={t('track.nameAria')}
          value={rename.text}
          onChange={(e) => rename.setText(e.target.value)}
          onBlur={rename.commit}
          onKeyDown={(e) => {
            if (e.key === 'Enter') rename.commit();
            else if (e.key === 'Escape') rename.cancel();
          }}
          className="h-[16px] w-full min-w-0 rounded-xs border border-border-input bg-surface px-1 text-[13px] text-text outline-none"
        />
      ) : (
        <>
          <span className="truncate font-medium" title={t('track.renameHint', { name })} onDoubleClick={rename.start}>
            {name}
          </span>
          {unsynced > 0 && <span className="shrink-0 text-[12px] text-danger">· {unsynced}</span>}
        </>
      )}
    </div>
  );
}

/** Mute on a click, solo on a right click (which the row's own menu then does not see). */
function MuteButton({
  muted,
  soloed,
  onToggle,
  onSolo,
  t,
}: {
  muted: boolean;
  soloed: boolean;
  onToggle: () => void;
  onSolo: () => void;
  t: Translate;
}) {
  return (
    <Tooltip label={t('track.muteTip', { action: t(muted ? 'track.unmute' : 'track.mute') })}>
      <button
        type="button"
        aria-pressed={muted}
        aria-label={t(muted ? 'track.unmuteAria' : 'track.muteAria')}
        onClick={onToggle}
        onContextMenu={(e) => {
          e.preventDefault();
          e.stopPropagation();
          onSolo();
        }}
        className={[
          'flex h-[20px] w-[20px] shrink-0 items-center justify-center rounded-sm',
          soloed
            ? 'bg-accent-soft text-[12px] font-bold text-accent'
            : muted
              ? 'text-danger'
              : 'text-text-muted hover:bg-surface-raised',
        ].join(' ')}
      >
        {soloed ? 'S' : muted ? <VolumeX size={16} /> : <Volume2 size={16} />}
      </button>
    </Tooltip>
  );
}

/** The track's volume, 0 to 1 in steps of a hundredth; a double click puts it back to 1. */
function VolumeSlider({
  volume,
  onChange,
  label,
}: {
  volume: number;
  onChange: (volume: number) => void;
  label: string;
}) {
  return (
    <Slider.Root
      className="relative flex h-[8px] w-[64px] shrink-0 touch-none items-center"
      min={0}
      max={100}
      step={1}
      value={[Math.round(volume * 100)]}
      onValueChange={([v]) => onChange(v / 100)}
      onDoubleClick={() => onChange(1)}
    >
      <Slider.Track className="relative h-[2px] flex-1 rounded-pill bg-border-strong">
        <Slider.Range className="absolute h-full rounded-pill bg-accent" />
      </Slider.Track>
      <Slider.Thumb
        aria-label={label}
        className="block h-[6px] w-[6px] rounded-full bg-text focus-visible:shadow-focus"
      />
    </Slider.Root>
  );
}
