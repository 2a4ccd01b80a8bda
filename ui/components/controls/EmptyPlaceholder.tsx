// A centred icon, title and free content, for panels with nothing to show yet.
import type { ReactNode } from 'react';

export function EmptyPlaceholder({
  icon,
  title,
  children,
}: {
  icon: ReactNode;
  title: ReactNode;
  children?: ReactNode;
}) {
  return (
    <div className="flex flex-col items-center gap-2 px-4 py-10 text-center text-text-muted">
      <span className="text-text-faint">{icon}</span>
      <h3 className="m-0 text-[16px] font-medium text-text">{title}</h3>
      {children}
    </div>
  );
}
