// A labelled checkbox; onChange gets a plain boolean (indeterminate counts as false).
import * as Checkbox from '@radix-ui/react-checkbox';
import { Check } from 'lucide-react';

export interface CheckFieldProps {
  id: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
  label: string;
  hint?: string;
  disabled?: boolean;
}

export function CheckField({ id, checked, onChange, label, hint, disabled = false }: CheckFieldProps) {
  return (
    <label
      htmlFor={id}
      className={`flex cursor-pointer items-start gap-2 text-[13px] ${disabled ? 'text-text-faint' : 'text-text'}`}
    >
      <Checkbox.Root
        id={id}
        checked={checked}
        disabled={disabled}
        onCheckedChange={(state) => onChange(state === true)}
        className="mt-[1px] flex h-[16px] w-[16px] shrink-0 items-center justify-center rounded-xs border border-border-input bg-surface data-[state=checked]:border-accent data-[state=checked]:bg-accent disabled:opacity-50"
      >
        <Checkbox.Indicator>
          <Check size={11} strokeWidth={3} className="text-on-accent" />
        </Checkbox.Indicator>
      </Checkbox.Root>
      <span>
        {label}
        {hint && <span className="ml-1 text-[12px] text-text-faint">({hint})</span>}
      </span>
    </label>
  );
}
