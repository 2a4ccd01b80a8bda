// One row of the timeline's header column: colour, source number, kind, name (renamed in place),
// mute (right click: solo), volume and the row's context menu; a drop target for its track.
import { memo, useRef, useState, type MouseEvent } from 'react';
import * as DropdownMenu from '@radix-ui/react-dropdown-menu';
import * as Slider from '@radix-ui/react-slider';
import { Mic, Video, Volume2, VolumeX } from 'lucide-react';
import { useShallow } from 'zustand/react/shallow';
import type { TrackRow } from '../../client/contract';
import { useAppStore } from '../../stores/app';
import { useTranslate } from '../../stores/translate';
import { Tooltip } from '../controls/Tooltip';
import { commitRename, isSoloed, trackColor, unsyncedCount } from './track';

/** A track, its 0-based position and the row height in px. */
export interface TrackHeaderProps {
  track: TrackRow;
  index: number;
  height: number;
}

const MENU_ITEM =
  'flex h-[20px] cursor-default items-center rounded-xs px-2 outline-none data-[highlighted]:bg-accent-soft';

/** One track's row. Memoised: the timeline renders on every playhead move, a row only when its own inputs do. */
export const TrackHeader = memo(function TrackHeader({ track, index, height }: TrackHeaderProps) {
  const t = useTranslate();
  const { view, dragOver, dragTarget, updateTrack, soloTrack, askRemove, pickFolders, pickMedia } = useAppStore(
    useShallow((s) => ({
      view: s.view,
      dragOver: s.dragOver,
      dragTarget: s.dragTarget,
      updateTrack: s.updateTrack,
      soloTrack: s.soloTrack,
      askRemove: s.askRemove,
      pickFolders: s.pickFolders,
      pickMedia: s.pickMedia,
    })),
  );
  const [editing, setEditing] = useState(false);
  const [editText, setEditText] = useState(track.name);
  // Escape ends editing; the blur that follows must not commit.
  const cancelled = useRef(false);
  const [menuAt, setMenuAt] = useState<{ x: number; y: number } | null>(null);

  const clips = view?.clips ?? [];
  const clipCount = clips.filter((c) => c.track_id === track.id).length;
  const unsynced = unsyncedCount(track.id, clips);
  const soloed = isSoloed(track.id, view?.tracks ?? []);
  const highlight = dragOver && dragTarget === track.id;

  const startEditing = () => {
    cancelled.current = false;
    setEditing(true);
  };
  const commit = () => {
    if (cancelled.current) return;
    setEditing(false);
    const { send, text } = commitRename(editText, track.name);
    setEditText(text);
    if (send !== null) void updateTrack(track.id, { name: send });
  };
  const cancel = () => {
    cancelled.current = true;
    setEditText(track.name);
    setEditing(false);
  };
  const toggleMute = () => void updateTrack(track.id, { muted: !track.muted });
  const onSoloClick = (e: MouseEvent) => {
    e.preventDefault();
    e.stopPropagation();
    void soloTrack(track.id);
  };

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
        <Tooltip label={t('track.source', { n: index + 1 })}>
          <span className="flex h-[12px] min-w-[12px] shrink-0 items-center justify-center rounded-full bg-surface-raised font-mono text-[11px] leading-[12px] text-text-muted">
            {index + 1}
          </span>
        </Tooltip>
        {track.kind === 'video' ? (
          <Video aria-hidden size={15} className="shrink-0 text-text-muted" />
        ) : (
          <Mic aria-hidden size={15} className="shrink-0 text-text-muted" />
        )}
        <div className="flex min-w-0 flex-1 items-center gap-1">
          {editing ? (
            <input
              autoFocus
              aria-label={t('track.nameAria')}
              value={editText}
              onChange={(e) => setEditText(e.target.value)}
              onBlur={commit}
              onKeyDown={(e) => {
                if (e.key === 'Enter') commit();
                else if (e.key === 'Escape') cancel();
              }}
              className="h-[16px] w-full min-w-0 rounded-xs border border-border-input bg-surface px-1 text-[13px] text-text outline-none"
            />
          ) : (
            <>
              <span
                className="truncate font-medium"
                title={t('track.renameHint', { name: track.name })}
                onDoubleClick={startEditing}
              >
                {track.name}
              </span>
              {unsynced > 0 && <span className="shrink-0 text-[12px] text-danger">· {unsynced}</span>}
            </>
          )}
        </div>
      </div>
      <div className="flex items-center gap-2 pl-[20px]">
        <Tooltip label={t('track.muteTip', { action: t(track.muted ? 'track.unmute' : 'track.mute') })}>
          <button
            type="button"
            aria-pressed={track.muted}
            aria-label={t(track.muted ? 'track.unmuteAria' : 'track.muteAria')}
            onClick={toggleMute}
            onContextMenu={onSoloClick}
            className={[
              'flex h-[20px] w-[20px] shrink-0 items-center justify-center rounded-sm',
              soloed
                ? 'bg-accent-soft text-[12px] font-bold text-accent'
                : track.muted
                  ? 'text-danger'
                  : 'text-text-muted hover:bg-surface-raised',
            ].join(' ')}
          >
            {soloed ? 'S' : track.muted ? <VolumeX size={16} /> : <Volume2 size={16} />}
          </button>
        </Tooltip>
        <Slider.Root
          className="relative flex h-[8px] w-[64px] shrink-0 touch-none items-center"
          min={0}
          max={100}
          step={1}
          value={[Math.round(track.volume * 100)]}
          onValueChange={([v]) => void updateTrack(track.id, { volume: v / 100 })}
          onDoubleClick={() => void updateTrack(track.id, { volume: 1 })}
        >
          <Slider.Track className="relative h-[2px] flex-1 rounded-pill bg-border-strong">
            <Slider.Range className="absolute h-full rounded-pill bg-accent" />
          </Slider.Track>
          <Slider.Thumb
            aria-label={t('track.volume')}
            className="block h-[6px] w-[6px] rounded-full bg-text focus-visible:shadow-focus"
          />
        </Slider.Root>
      </div>
      <DropdownMenu.Root open={menuAt !== null} onOpenChange={(open) => !open && setMenuAt(null)} modal={false}>
        <DropdownMenu.Trigger asChild>
          <span
            aria-hidden
            tabIndex={-1}
            className="pointer-events-none fixed h-0 w-0"
            style={{ left: menuAt?.x ?? 0, top: menuAt?.y ?? 0 }}
          />
        </DropdownMenu.Trigger>
        <DropdownMenu.Portal>
          <DropdownMenu.Content
            align="start"
            sideOffset={0}
            className="z-50 w-[220px] rounded-md bg-surface-overlay p-[2px] text-[13px] text-text shadow-pop"
            onCloseAutoFocus={(e) => e.preventDefault()}
          >
            <DropdownMenu.Item className={MENU_ITEM} onSelect={startEditing}>
              {t('track.rename')}
            </DropdownMenu.Item>
            <DropdownMenu.Item className={MENU_ITEM} onSelect={() => void pickFolders(track.id)}>
              {t('track.addFolder')}
            </DropdownMenu.Item>
            <DropdownMenu.Item className={MENU_ITEM} onSelect={() => void pickMedia(track.id)}>
              {t('track.addFiles')}
            </DropdownMenu.Item>
            <DropdownMenu.Item className={MENU_ITEM} onSelect={() => void soloTrack(track.id)}>
              {t(soloed ? 'track.unsolo' : 'track.solo')}
            </DropdownMenu.Item>
            <DropdownMenu.Item className={MENU_ITEM} onSelect={toggleMute}>
              {t(track.muted ? 'track.unmute' : 'track.mute')}
            </DropdownMenu.Item>
            <DropdownMenu.Separator className="my-[2px] h-px bg-border" />
            <DropdownMenu.Item className={`${MENU_ITEM} text-danger`} onSelect={() => askRemove('track', track.id)}>
              {t('track.remove')}
            </DropdownMenu.Item>
          </DropdownMenu.Content>
        </DropdownMenu.Portal>
      </DropdownMenu.Root>
    </div>
  );
});
