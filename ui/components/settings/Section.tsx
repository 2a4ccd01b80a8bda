// The look every section of the settings sheet shares: heading, description, control.
import type { ReactNode } from 'react';

export function Section({ title, desc, children }: { title: string; desc: string; children: ReactNode }) {
  return (
    <section>
      <h3 className="m-0 mb-[2px] text-[13px] leading-[18px] font-semibold text-text">{title}</h3>
      <p className="m-0 mb-[6px] text-[12px] leading-[16px] font-medium text-text-muted">{desc}</p>
      {children}
    </section>
  );
}

/** The sheet's small bordered button; `accent` fills it with the accent colour. */
export function SmallButton({
  accent = false,
  className = '',
  ...rest
}: React.ButtonHTMLAttributes<HTMLButtonElement> & { accent?: boolean }) {
  const look = accent
    ? 'bg-accent text-on-accent font-medium hover:enabled:bg-accent-hover'
    : 'border border-border-strong text-text hover:enabled:bg-surface-raised';
  return (
    <button
      type="button"
      className={`inline-flex items-center gap-[2px] rounded-sm px-[0.625rem] py-[2px] text-[12px] disabled:opacity-40 ${look} ${className}`}
      {...rest}
    />
  );
}

/** The failure text of a rejected command, for translateError. */
export const failureText = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));
