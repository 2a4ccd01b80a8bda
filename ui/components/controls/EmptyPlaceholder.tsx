// A centred icon, title and free content, for panels with nothing to show yet. Placed in a
// region that may be short (a size container, `empty-region`), it drops the icon and most of its
// padding where the whole would not fit, so its texts stay readable rather than cut at the edge.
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
    <div className="empty-placeholder flex flex-col items-center gap-2 px-4 py-10 text-center text-text-muted">
      <span className="empty-placeholder-icon text-text-faint">{icon}</span>
      <h3 className="m-0 text-[16px] font-medium text-text">{title}</h3>
      {children}
    </div>
  );
}
