// The window-wide shortcuts, each one declarative command: its key (pressed with Ctrl or ⌘),
// its label key and key cap, when it may run and what it does. The steps bar shows the same rules.
import type { AppState } from '../stores/app';
import type { MessageKey } from '../stores/translate';
import { derivePhase, stepEnabled } from './phase';
import { isSyncedBySound } from '../stores/clip-status';

export interface Shortcut {
  /** The key value, lower case. */
  key: string;
  labelKey: MessageKey;
  kbd: string;
  enabled: (state: AppState) => boolean;
  run: (state: AppState) => void;
}

/** Sync and export run only when their step could be pressed and no job runs. */
function stepFree(state: AppState, step: 'sync' | 'export'): boolean {
  if (state.job !== null || state.view === null) return false;
  const phase = derivePhase(state.view, state.job, state.importing);
  return stepEnabled(step, phase.steps[step]) && phase.steps[step] !== 'running';
}

export const shortcuts: readonly Shortcut[] = [
  { key: 'r', labelKey: 'hk.sync', kbd: '⌘R', enabled: (s) => stepFree(s, 'sync'), run: (s) => void s.sync() },
  { key: '.', labelKey: 'common.cancel', kbd: '⌘.', enabled: () => true, run: (s) => void s.cancelJob() },
  { key: 'f', labelKey: 'hk.addMedia', kbd: '⌘F', enabled: () => true, run: (s) => void s.pickMedia(null) },
  {
    key: 'e',
    labelKey: 'hk.export',
    kbd: '⌘E',
    enabled: (s) => stepFree(s, 'export') && (s.view?.clips.some(isSyncedBySound) ?? false),
    run: (s) => s.setStep('export'),
  },
];

/** Handles a key press: a known combination always loses its default action, and runs when allowed. */
export function handleShortcut(event: KeyboardEvent, state: AppState): void {
  if (!event.metaKey && !event.ctrlKey) return;
  const shortcut = shortcuts.find((s) => s.key === event.key);
  if (!shortcut) return;
  event.preventDefault();
  if (shortcut.enabled(state)) shortcut.run(state);
}
