// Transient notices, oldest first, in the window's lower right corner.
import { useAppStore } from '../stores/app';

const tone = { success: 'border-success', info: 'border-accent', danger: 'border-danger' } as const;

export function ToastStack() {
  const toasts = useAppStore((s) => s.toasts);
  return (
    <div aria-live="polite" className="pointer-events-none fixed bottom-10 right-4 z-50 flex flex-col gap-2">
      {toasts.map((toast) => (
        <div key={toast.id} role={toast.kind === 'danger' ? 'alert' : 'status'} className={`max-w-[420px] rounded-md border-l-4 bg-surface-overlay px-4 py-2 text-[13px] shadow-pop ${tone[toast.kind]}`}>
          {toast.text}
        </div>
      ))}
    </div>
  );
}
