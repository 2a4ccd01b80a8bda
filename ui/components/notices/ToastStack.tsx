// Short-lived notices at the bottom left, oldest first; the store's timers remove them.
import { useAppStore } from '../../stores/app';

const tone = { success: 'text-success', info: 'text-text', danger: 'text-danger' } as const;

export function ToastStack() {
  const toasts = useAppStore((s) => s.toasts);
  const playerOpen = useAppStore((s) => s.playerOpen);
  // Above the open player, whose timecode sits where the toasts would.
  const player = playerOpen && toasts.length > 0 ? document.querySelector('[data-player]') : null;
  const bottom = player ? Math.max(40, window.innerHeight - player.getBoundingClientRect().top + 8) : 40;
  return (
    <div className="pointer-events-none fixed left-[8px] z-50 flex flex-col gap-[4px]" style={{ bottom }}>
      {toasts.map((toast) => (
        <div
          key={toast.id}
          role={toast.kind === 'danger' ? 'alert' : 'status'}
          className={`pointer-events-auto max-w-[420px] rounded-md bg-surface-overlay px-[14px] py-[10px] text-[13px] shadow-pop ${tone[toast.kind]}`}
        >
          {toast.text}
        </div>
      ))}
    </div>
  );
}
