// The export panel's choice of format: a select whose entries show each format's icon, name and
// what it writes.
import * as Select from '@radix-ui/react-select';
import { Check, ChevronDown, FileAudio, FileVideo } from 'lucide-react';
import type { ExportFormat } from '../../client/contract';
import type { ExportFormatEntry } from './formats';

/** A format with its name and description in the page's language. */
export interface FormatChoice extends ExportFormatEntry {
  text: string;
  desc: string;
}

const formatIcon = {
  none: <span className="inline-block w-[14px] shrink-0" />,
  audio: <FileAudio size={14} aria-hidden className="shrink-0" />,
  video: <FileVideo size={14} aria-hidden className="shrink-0" />,
};

/** The select of `formats` showing `value`; its trigger is the element "export-format". */
export function FormatSelect({
  formats,
  value,
  onChange,
}: {
  formats: readonly FormatChoice[];
  value: ExportFormat;
  onChange: (format: ExportFormat) => void;
}) {
  const chosen = formats.find((f) => f.id === value) ?? formats[0];
  const choose = (id: string) => {
    const entry = formats.find((f) => f.id === id);
    if (entry) onChange(entry.id);
  };
  return (
    <Select.Root value={value} onValueChange={choose}>
      <Select.Trigger
        id="export-format"
        className="flex h-[24px] items-center justify-between rounded-sm border border-border-input bg-surface px-[10px] text-[13px] text-text"
      >
        <Select.Value>{chosen.text}</Select.Value>
        <Select.Icon>
          <ChevronDown size={14} aria-hidden className="text-text-muted" />
        </Select.Icon>
      </Select.Trigger>
      <Select.Portal>
        <Select.Content
          position="popper"
          sideOffset={4}
          className="z-[60] w-[var(--radix-select-trigger-width)] rounded-md bg-surface-overlay p-[2px] shadow-pop"
        >
          <Select.Viewport>
            {formats.map((f) => (
              <Select.Item
                key={f.id}
                value={f.id}
                className="flex cursor-default items-center gap-[6px] rounded-xs px-[6px] py-[4px] text-[13px] text-text outline-none data-[highlighted]:bg-accent-soft"
              >
                {formatIcon[f.icon]}
                <span className="flex min-w-0 flex-1 flex-col">
                  <Select.ItemText>{f.text}</Select.ItemText>
                  <span className="text-[12px] text-text-faint">{f.desc}</span>
                </span>
                <Select.ItemIndicator>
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
