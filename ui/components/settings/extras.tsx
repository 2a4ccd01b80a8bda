// The sheet's lower part: the two look-up dialogs (keyboard shortcuts, open-source licences) and
// the version line.
import { useEffect, useState, type ReactNode } from 'react';
import * as Dialog from '@radix-ui/react-dialog';
import { X } from 'lucide-react';
import { appVersion, inShell } from '../../client/backend';
import { useTranslate, type MessageKey } from '../../stores/translate';
import { linuxKeys } from '../platform';

/** The close button of the sheet's and the dialogs' 48 px headers. */
export function CloseButton({ label }: { label: string }) {
  return (
    <Dialog.Close
      aria-label={label}
      className="flex h-[20px] w-[20px] items-center justify-center rounded-sm text-text-muted hover:bg-surface-raised hover:text-text focus-visible:shadow-focus"
    >
      <X size={16} aria-hidden />
    </Dialog.Close>
  );
}

export function SheetDialogButton({
  icon,
  label,
  title,
  content,
}: {
  icon: ReactNode;
  label: string;
  title: string;
  content: ReactNode;
}) {
  const t = useTranslate();
  return (
    <Dialog.Root>
      <Dialog.Trigger className="flex h-[32px] w-full items-center gap-[4px] rounded-sm border border-border px-[6px] text-left text-[13px] text-text hover:border-border-strong hover:bg-surface-raised">
        <span className="text-text-muted">{icon}</span>
        {label}
      </Dialog.Trigger>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-[70] bg-[rgba(0,0,0,0.5)]" />
        <Dialog.Content
          aria-describedby={undefined}
          className="fixed top-1/2 left-1/2 z-[71] flex max-h-[80vh] w-[440px] max-w-[calc(100vw-32px)] -translate-x-1/2 -translate-y-1/2 flex-col rounded-lg border border-border bg-surface shadow-pop"
        >
          <div className="flex h-[48px] shrink-0 items-center justify-between border-b border-border px-[8px]">
            <Dialog.Title className="m-0 text-[16px] leading-[22px] font-semibold text-text">{title}</Dialog.Title>
            <CloseButton label={t('common.close')} />
          </div>
          <div className="min-h-0 overflow-y-auto p-[8px]">{content}</div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

const shortcutRows: readonly { keys: string[]; key: MessageKey }[] = [
  { keys: ['Space'], key: 'hk.play' },
  { keys: ['1'], key: 'hk.zoomOut' },
  { keys: ['2'], key: 'hk.zoomIn' },
  { keys: ['\\'], key: 'hk.fit' },
  { keys: ['←', '→'], key: 'hk.frame' },
  { keys: ['Shift', '↑ ↓'], key: 'hk.unsynced' },
  { keys: ['P'], key: 'hk.player' },
  { keys: ['⌘F'], key: 'hk.addMedia' },
  { keys: ['⌘R'], key: 'hk.sync' },
  { keys: ['⌘E'], key: 'hk.export' },
  { keys: ['⌫'], key: 'hk.delete' },
];

export function ShortcutList() {
  const t = useTranslate();
  return (
    <dl className="m-0 flex flex-col gap-[0.375rem] text-[12px]">
      {shortcutRows.map((row) => (
        <div key={row.key} className="flex items-center justify-between gap-[6px]">
          <dt className="text-text-muted">{t(row.key)}</dt>
          <dd className="m-0 flex gap-[2px]">
            {row.keys.map((k) => (
              <kbd key={k} className="kbd">
                {linuxKeys(k)}
              </kbd>
            ))}
          </dd>
        </div>
      ))}
    </dl>
  );
}

// What fills each role in this build, with its licence: the page's libraries and fonts, and every
// library the program links.
const components: readonly [string, string][] = [
  ['React, React DOM', 'MIT'],
  ['Radix UI', 'MIT'],
  ['Zustand', 'MIT'],
  ['Lucide', 'ISC'],
  ['Tailwind CSS', 'MIT'],
  ['Inter, JetBrains Mono', 'SIL OFL 1.1'],
  ['libavformat, libavcodec, libavutil, libswresample (FFmpeg)', 'LGPL-2.1+ / GPL-2+'],
  ['GTK, GLib', 'LGPL-2.1+'],
  ['WebKitGTK', 'LGPL-2.1 / BSD-2-Clause'],
  ['libsoup', 'LGPL-2.0+'],
  ['libcurl', 'curl'],
  ['libsodium', 'ISC'],
  ['Brotli', 'MIT'],
  ['libglvnd (EGL)', 'MIT'],
  ['libX11', 'MIT'],
  ['Wayland', 'MIT'],
  ['ICU', 'Unicode-3.0'],
  ['SQLite', 'Public domain'],
  ['nlohmann/json, {fmt}, spdlog', 'MIT'],
];

export function OpenSourceList() {
  const t = useTranslate();
  return (
    <div>
      <p className="m-0 mb-[4px] text-[12px] text-text-muted">{t('set.licensesDesc')}</p>
      <dl className="m-0 flex flex-col gap-[2px] text-[12px]">
        {components.map(([name, licence]) => (
          <div key={name} className="flex justify-between gap-[6px]">
            <dt className="text-text-muted">{name}</dt>
            <dd className="m-0 shrink-0 text-text-faint">{licence}</dd>
          </div>
        ))}
      </dl>
      <p className="m-0 mt-[4px] text-[11px] text-text-faint">{t('ff.licenseNote')}</p>
    </div>
  );
}

export function VersionLine() {
  const [version, setVersion] = useState('');
  useEffect(() => {
    if (!inShell) return;
    let live = true;
    appVersion().then(
      (v) => live && setVersion(v),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);
  if (!version) return null;
  return <p className="m-0 text-center text-[12px] text-text-faint select-text">Quillet {version}</p>;
}
