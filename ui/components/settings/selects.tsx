// The sheet's two select controls (language and skin) over one select primitive, and the skin's
// colour chip.
import type { ReactNode } from 'react';
import * as Select from '@radix-ui/react-select';
import { Check, ChevronDown } from 'lucide-react';
import type { LanguageId } from '../../locales';
import { languageList, skinList, type SkinId } from '../../stores/settings';
import { useTranslate } from '../../stores/translate';
import { FlagIcon } from './FlagIcon';

interface Entry {
  id: string;
  lead: ReactNode;
  name: string;
  hint?: string;
  lang?: string;
}

function SheetSelect({
  label,
  value,
  entries,
  onChange,
  listClass,
  itemClass,
}: {
  label: string;
  value: string;
  entries: Entry[];
  onChange: (id: string) => void;
  listClass: string;
  itemClass: string;
}) {
  const current = entries.find((e) => e.id === value) ?? entries[0];
  return (
    <Select.Root value={current.id} onValueChange={onChange}>
      <Select.Trigger
        aria-label={label}
        className="flex h-[32px] w-full items-center gap-[4px] rounded-sm border border-border-input bg-surface px-[0.625rem] text-[13px] text-text"
      >
        {current.lead}
        <span className="min-w-0 flex-1 truncate text-left">{current.name}</span>
        <ChevronDown size={14} aria-hidden className="shrink-0 text-text-muted" />
      </Select.Trigger>
      <Select.Portal>
        <Select.Content
          position="popper"
          sideOffset={4}
          className={`z-[60] w-[var(--radix-select-trigger-width)] overflow-y-auto rounded-md bg-surface-overlay p-[2px] shadow-pop ${listClass}`}
        >
          <Select.Viewport>
            {entries.map((e) => (
              <Select.Item
                key={e.id}
                value={e.id}
                lang={e.lang}
                className={`flex cursor-default select-none items-center gap-[4px] rounded-xs px-[4px] text-[13px] text-text outline-none data-[highlighted]:bg-accent-soft ${itemClass}`}
              >
                {e.lead}
                {e.hint === undefined ? (
                  <Select.ItemText>{e.name}</Select.ItemText>
                ) : (
                  <span className="flex min-w-0 flex-col">
                    <Select.ItemText>{e.name}</Select.ItemText>
                    <span className="text-[11px] text-text-faint">{e.hint}</span>
                  </span>
                )}
                <Select.ItemIndicator className="ml-auto">
                  <Check size={14} aria-hidden className="text-accent" />
                </Select.ItemIndicator>
              </Select.Item>
            ))}
          </Select.Viewport>
        </Select.Content>
      </Select.Portal>
    </Select.Root>
  );
}

export function LanguageSelect({ value, onChange }: { value: LanguageId; onChange: (id: LanguageId) => void }) {
  const t = useTranslate();
  const entries = languageList.map((l) => ({ id: l.id, lead: <FlagIcon lang={l.id} />, name: l.name, lang: l.id }));
  return (
    <SheetSelect
      label={t('set.language')}
      value={value}
      entries={entries}
      onChange={(id) => onChange(id as LanguageId)}
      listClass="max-h-[320px]"
      itemClass="h-[24px]"
    />
  );
}

/** Background, top strip, bar, and the accent as a short line under the bar. */
export function SkinChip({ swatch }: { swatch: readonly [string, string, string, string] }) {
  return (
    <span
      aria-hidden
      className="relative box-border block h-[12px] w-[24px] shrink-0 overflow-hidden rounded-[3px] border border-[rgba(255,255,255,0.1)]"
      style={{ background: swatch[0] }}
    >
      <span className="absolute inset-x-0 top-0 h-[2px]" style={{ background: swatch[1] }} />
      <span className="absolute top-[4px] left-[2px] h-[2px] w-[8px] rounded-[1px]" style={{ background: swatch[2] }} />
      <span
        className="absolute top-[7px] left-[12px] h-[2px] w-[8px] rounded-[1px]"
        style={{ background: swatch[3] }}
      />
    </span>
  );
}

export function SkinSelect({ value, onChange }: { value: SkinId; onChange: (id: SkinId) => void }) {
  const t = useTranslate();
  const entries = skinList.map((s) => ({
    id: s.id,
    lead: <SkinChip swatch={s.swatch} />,
    name: s.name ?? t(s.nameKey!),
    hint: t(s.hintKey),
  }));
  return (
    <SheetSelect
      label={t('set.skin')}
      value={value}
      entries={entries}
      onChange={(id) => onChange(id as SkinId)}
      listClass=""
      itemClass="py-[0.375rem]"
    />
  );
}
