// Warnings the core sent and the toasts the page raises; toast lifetimes ms.
import type { Warning } from '../../client/contract';
import type { Toast, ToastKind } from '../app';
import { mergeWarnings } from '../project-helpers';
import type { AppSlice } from './context';

export interface NoticesSlice {
  warnings: Warning[];
  toasts: Toast[];
  dismissWarning(code: string): void;
  toast(kind: ToastKind, text: string): void;
  onMediaWarning(warning: Warning): void;
}

export const DANGER_TOAST_MS = 8000;
export const TOAST_MS = 4000;

export const createNoticesSlice = (): AppSlice<NoticesSlice> => (set, get) => {
  let toastCounter = 0;
  return {
    warnings: [],
    toasts: [],
    dismissWarning: (code) => set({ warnings: get().warnings.filter((w) => w.code !== code) }),
    toast: (kind, text) => {
      const id = ++toastCounter;
      set({ toasts: [...get().toasts, { id, kind, text }] });
      setTimeout(
        () => set({ toasts: get().toasts.filter((t) => t.id !== id) }),
        kind === 'danger' ? DANGER_TOAST_MS : TOAST_MS,
      );
    },
    onMediaWarning: (warning) => set({ warnings: mergeWarnings(get().warnings, [warning]) }),
  };
};
