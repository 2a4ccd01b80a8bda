// A track row's context menu, opened where the row was right-clicked: rename, add a folder or
// files to the track, solo, mute and remove.
import * as DropdownMenu from '@radix-ui/react-dropdown-menu';
import type { Translate } from '../../stores/translate';

const MENU_ITEM =
  'flex h-[20px] cursor-default items-center rounded-xs px-2 outline-none data-[highlighted]:bg-accent-soft';

export interface TrackMenuProps {
  /** Where the menu opens, in CSS pixels of the window; null while it is closed. */
  at: { x: number; y: number } | null;
  onClose: () => void;
  soloed: boolean;
  muted: boolean;
  onRename: () => void;
  onAddFolder: () => void;
  onAddFiles: () => void;
  onSolo: () => void;
  onMute: () => void;
  onRemove: () => void;
  t: Translate;
}

export function TrackMenu({
  at,
  onClose,
  soloed,
  muted,
  onRename,
  onAddFolder,
  onAddFiles,
  onSolo,
  onMute,
  onRemove,
  t,
}: TrackMenuProps) {
  return (
    <DropdownMenu.Root open={at !== null} onOpenChange={(open) => !open && onClose()} modal={false}>
      {/* The menu's anchor: an empty point at the click. */}
      <DropdownMenu.Trigger asChild>
        <span
          aria-hidden
          tabIndex={-1}
          className="pointer-events-none fixed h-0 w-0"
          style={{ left: at?.x ?? 0, top: at?.y ?? 0 }}
        />
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content
          align="start"
          sideOffset={0}
          className="z-50 w-[220px] rounded-md bg-surface-overlay p-[2px] text-[13px] text-text shadow-pop"
          onCloseAutoFocus={(e) => e.preventDefault()}
        >
          <DropdownMenu.Item className={MENU_ITEM} onSelect={onRename}>
            {t('track.rename')}
          </DropdownMenu.Item>
          <DropdownMenu.Item className={MENU_ITEM} onSelect={onAddFolder}>
            {t('track.addFolder')}
          </DropdownMenu.Item>
          <DropdownMenu.Item className={MENU_ITEM} onSelect={onAddFiles}>
            {t('track.addFiles')}
          </DropdownMenu.Item>
          <DropdownMenu.Item className={MENU_ITEM} onSelect={onSolo}>
            {t(soloed ? 'track.unsolo' : 'track.solo')}
          </DropdownMenu.Item>
          <DropdownMenu.Item className={MENU_ITEM} onSelect={onMute}>
            {t(muted ? 'track.unmute' : 'track.mute')}
          </DropdownMenu.Item>
          <DropdownMenu.Separator className="my-[2px] h-px bg-border" />
          <DropdownMenu.Item className={`${MENU_ITEM} text-danger`} onSelect={onRemove}>
            {t('track.remove')}
          </DropdownMenu.Item>
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}
