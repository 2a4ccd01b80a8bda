// Short-lived notices at the bottom left, oldest first; the store's timers remove them.
import { useAppStore } from '../../stores/app';

const tone = { success: 'text-success', info: 'text-text', danger: 'text-danger' } as const;

export function ToastStack() {
  const toasts = useAppStore((s) => s.toasts);
  return (
    <div className="pointer-events-none fixed bottom-[40px] left-[8px] z-50 flex flex-col gap-[4px]">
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
