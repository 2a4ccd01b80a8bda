// The settings sheet on the window's right edge: language, waveform style and skin (the settings
// store), FFmpeg and the analysis cache, the shortcut and licence look-ups and the version. Its
// content is built anew at each opening, so every opening asks the core afresh.
import * as Dialog from '@radix-ui/react-dialog';
import { Check, Keyboard, ScrollText } from 'lucide-react';
import { useShallow } from 'zustand/react/shallow';
import { useSettingsStore, type WaveMode } from '../../stores/settings';
import { useTranslate } from '../../stores/translate';
import { CacheSection } from './CacheSection';
import { CloseButton, OpenSourceList, SheetDialogButton, ShortcutList, VersionLine } from './extras';
import { FfmpegSection } from './FfmpegSection';
import { Section } from './Section';
import { LanguageSelect, SkinSelect } from './selects';

const BAR_HEIGHTS = [
  0.2, 0.35, 0.6, 0.4, 0.9, 0.55, 0.3, 0.7, 1, 0.65, 0.4, 0.25, 0.5, 0.8, 0.45, 0.3, 0.2, 0.55, 0.35, 0.15,
];

/** A small drawing of what the waveform style does: bars on a base line, or mirrored. */
export function WavePreview({ mode }: { mode: WaveMode }) {
  return (
    <svg
      viewBox="0 0 100 32"
      preserveAspectRatio="xMidYMid meet"
      aria-hidden
      className="block h-[24px] w-full rounded-xs bg-clip-audio"
    >
      {BAR_HEIGHTS.map((h, i) => {
        const x = 3 + 4.9 * i;
        const [y1, y2] = mode === 'mono' ? [30, 30 - 26 * h] : [16 - 13 * h, 16 + 13 * h];
        return (
          <line
            key={i}
            x1={x}
            x2={x}
            y1={y1}
            y2={y2}
            stroke="var(--color-waveform)"
            strokeWidth={2.4}
            strokeLinecap="round"
          />
        );
      })}
    </svg>
  );
}

function WaveCards({ value, onChange }: { value: WaveMode; onChange: (mode: WaveMode) => void }) {
  const t = useTranslate();
  const cards = [
    { mode: 'mono', name: t('set.mono'), hint: t('set.monoHint') },
    { mode: 'stereo', name: t('set.stereo'), hint: t('set.stereoHint') },
  ] as const;
  return (
    <div role="radiogroup" aria-label={t('set.waveAria')} className="grid grid-cols-2 gap-[4px]">
      {cards.map((c) => {
        const checked = c.mode === value;
        return (
          <button
            key={c.mode}
            type="button"
            role="radio"
            aria-checked={checked}
            onClick={() => onChange(c.mode)}
            className={`flex flex-col gap-[4px] rounded-md border p-[4px] text-left ${checked ? 'border-accent bg-accent-soft' : 'border-border hover:border-border-strong'}`}
          >
            <WavePreview mode={c.mode} />
            <span className="flex items-center gap-[2px] text-[13px] text-text">
              {checked && <Check size={14} aria-hidden className="text-accent" />}
              {c.name}
            </span>
            <span className="text-[11px] text-text-faint">{c.hint}</span>
          </button>
        );
      })}
    </div>
  );
}

export function SettingsSheet() {
  const t = useTranslate();
  const s = useSettingsStore(
    useShallow((st) => ({
      open: st.open,
      waveMode: st.waveMode,
      skin: st.skin,
      lang: st.lang,
      setOpen: st.setOpen,
      setWaveMode: st.setWaveMode,
      setSkin: st.setSkin,
      setLang: st.setLang,
    })),
  );
  return (
    <Dialog.Root open={s.open} onOpenChange={s.setOpen}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 bg-[rgba(0,0,0,0.4)]" />
        <Dialog.Content
          aria-describedby={undefined}
          className="fixed inset-y-0 right-0 z-50 flex w-[340px] max-w-full flex-col border-l border-border bg-surface shadow-pop"
        >
          <div className="flex h-[48px] shrink-0 items-center justify-between border-b border-border px-[8px]">
            <Dialog.Title className="m-0 text-[16px] leading-[22px] font-semibold text-text">
              {t('set.title')}
            </Dialog.Title>
            <CloseButton label={t('common.close')} />
          </div>
          <div className="flex min-h-0 flex-1 flex-col gap-[16px] overflow-y-auto p-[8px]">
            <Section title={t('set.language')} desc={t('set.languageDesc')}>
              <LanguageSelect value={s.lang} onChange={s.setLang} />
            </Section>
            <Section title={t('set.wave')} desc={t('set.waveDesc')}>
              <WaveCards value={s.waveMode} onChange={s.setWaveMode} />
            </Section>
            <Section title={t('set.skin')} desc={t('set.skinDesc')}>
              <SkinSelect value={s.skin} onChange={s.setSkin} />
            </Section>
            <FfmpegSection open={s.open} />
            <CacheSection open={s.open} />
            <div className="flex flex-col gap-[0.375rem]">
              <SheetDialogButton
                icon={<Keyboard size={14} aria-hidden />}
                label={t('set.hotkeysOpen')}
                title={t('set.hotkeys')}
                content={<ShortcutList />}
              />
              <SheetDialogButton
                icon={<ScrollText size={14} aria-hidden />}
                label={t('set.licensesOpen')}
                title={t('set.licenses')}
                content={<OpenSourceList />}
              />
            </div>
            <VersionLine />
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
