// The window-wide shortcuts, each one declarative command: its key (pressed with Ctrl or ⌘),
// its label key and key cap, when it may run and what it does. The steps bar shows the same rules.
import type { AppState } from '../stores/app';
import type { MessageKey } from '../stores/translate';
import { derivePhase, stepEnabled } from './phase';
import { isSyncedBySound } from '../stores/clip-status';
import { canStartExport, exportPanelOpen } from '../stores/export-choice';

export interface Shortcut {
  /** The key value, lower case. */
  key: string;
  labelKey: MessageKey;
  kbd: string;
  enabled: (state: AppState) => boolean;
  run: (state: AppState) => void;
}

type KeyState = Pick<AppState, 'view' | 'job' | 'importing'>;

/**
 * Whether the sync or export key runs now: where its step could be pressed to start it, as the
 * steps bar shows (beside FFmpeg's download too), and export once a clip is synced by sound.
 */
export function stepKeyRuns(step: 'sync' | 'export', state: KeyState): boolean {
  if (state.view === null) return false;
  const phase = derivePhase(state.view, state.job, state.importing);
  const free = stepEnabled(step, phase.steps[step]) && phase.steps[step] !== 'running';
  return free && (step === 'sync' || state.view.clips.some(isSyncedBySound));
}

export const shortcuts: readonly Shortcut[] = [
  { key: 'r', labelKey: 'hk.sync', kbd: '⌘R', enabled: (s) => stepKeyRuns('sync', s), run: (s) => void s.sync() },
  { key: '.', labelKey: 'common.cancel', kbd: '⌘.', enabled: () => true, run: (s) => void s.cancelJob() },
  { key: 'f', labelKey: 'hk.addMedia', kbd: '⌘F', enabled: () => true, run: (s) => void s.pickMedia(null) },
  // In the open export panel the key is its Export button, which shows it; elsewhere it opens the panel.
  {
    key: 'e',
    labelKey: 'hk.export',
    kbd: '⌘E',
    enabled: (s) => (exportPanelOpen(s) ? canStartExport(s) : stepKeyRuns('export', s)),
    run: (s) => (exportPanelOpen(s) ? void s.exportChosen() : s.setStep('export')),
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
