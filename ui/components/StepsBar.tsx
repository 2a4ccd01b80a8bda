// The three numbered steps (add, synchronise, export) and the phase line under them.
import { Fragment } from 'react';
import { Check, ChevronRight, LoaderCircle, Lock } from 'lucide-react';
import { useShallow } from 'zustand/react/shallow';
import { useAppStore } from '../stores/app';
import { useTranslate } from '../stores/translate';
import { Tooltip } from './controls/Tooltip';
import { PhaseLine } from './PhaseLine';
import { derivePhase, stepEnabled, type StepState } from './phase';
import { linuxKeys } from './platform';
import { stepKeyRuns } from './shortcuts';
import { exportPanelOpen } from '../stores/export-choice';

type StepKey = 'add' | 'sync' | 'export';

export interface StepEntry {
  key: StepKey;
  n: number;
  label: string;
  state: StepState;
  reason?: string;
  kbd: string;
  /** Whether its shortcut runs now (the export key waits for a clip synced by sound). */
  keyRuns: boolean;
  cancellable: boolean;
  onClick: () => void;
}

const circle: Record<StepState, string> = {
  ready: 'border-accent bg-accent text-on-accent ring-4 ring-accent-soft',
  running: 'border-accent text-accent',
  locked: 'border-border-strong text-text-faint',
  done: 'border-success bg-success-soft text-success',
};
const labelColour: Record<StepState, string> = {
  ready: 'text-text',
  running: 'text-text',
  locked: 'text-text-faint opacity-50',
  done: 'text-text-muted',
};

function StepButton({ entry, current, pct }: { entry: StepEntry; current: boolean; pct: number }) {
  const t = useTranslate();
  const running = entry.state === 'running';
  const enabled = stepEnabled(entry.key, entry.state);
  const button = (
    <button
      type="button"
      disabled={!enabled}
      aria-disabled={!enabled || undefined}
      aria-current={current ? 'step' : undefined}
      onClick={entry.onClick}
      className={[
        'relative flex h-full w-full items-center gap-5 px-[18px] text-[14px] font-medium transition-colors duration-fast ease-ui',
        'focus-visible:shadow-focus disabled:cursor-not-allowed enabled:hover:bg-surface-raised',
        entry.state === 'ready' ? 'bg-accent-soft/30' : '',
        labelColour[entry.state],
      ].join(' ')}
    >
      <span
        className={`flex h-[24px] w-[24px] shrink-0 items-center justify-center rounded-full border-[1.5px] text-[12px] ${circle[entry.state]}`}
      >
        {entry.state === 'running' ? (
          <LoaderCircle size={13} className="animate-spin" />
        ) : entry.state === 'locked' ? (
          <Lock size={11} />
        ) : entry.state === 'done' ? (
          <Check size={13} strokeWidth={3} />
        ) : (
          entry.n
        )}
      </span>
      <span className="truncate">{entry.label}</span>
      {running && <span className="font-mono text-[12px] text-text-muted">{Math.round(pct * 100)}%</span>}
      {running && entry.cancellable && (
        <span className="ml-auto rounded-xs border border-border-strong px-2 text-[12px]">{t('common.cancel')}</span>
      )}
      {!running && enabled && entry.keyRuns && <span className="kbd ml-auto">{linuxKeys(entry.kbd)}</span>}
      {running && (
        <span
          className="absolute bottom-0 left-0 h-[3px] bg-accent transition-[width] duration-base"
          style={{ width: `${Math.round(pct * 100)}%` }}
        />
      )}
      {!running && current && <span className="absolute bottom-0 left-0 h-[2px] w-full bg-accent" />}
    </button>
  );
  return entry.state === 'locked' && entry.reason ? (
    <Tooltip label={entry.reason}>
      <span className="block h-full w-full">{button}</span>
    </Tooltip>
  ) : (
    button
  );
}

export function StepsBar() {
  const t = useTranslate();
  const { view, job, step, importing } = useAppStore(
    useShallow((s) => ({ view: s.view, job: s.job, step: s.step, importing: s.importing })),
  );
  const actions = useAppStore(
    useShallow((s) => ({ setStep: s.setStep, pickFolders: s.pickFolders, sync: s.sync, cancelJob: s.cancelJob })),
  );
  const phase = derivePhase(view, job, importing);
  const hasClips = (view?.clips.length ?? 0) > 0;
  const entries: StepEntry[] = [
    {
      key: 'add',
      n: 1,
      state: phase.steps.add,
      kbd: '⌘F',
      keyRuns: true,
      cancellable: false,
      label: phase.steps.add === 'running' ? t('step.analyzing') : hasClips ? t('step.addMore') : t('step.add'),
      onClick: () => {
        actions.setStep('add');
        void actions.pickFolders(null);
      },
    },
    {
      key: 'sync',
      n: 2,
      state: phase.steps.sync,
      reason: phase.locked.sync,
      kbd: '⌘R',
      keyRuns: stepKeyRuns('sync', { view, job, importing }),
      cancellable: true,
      label:
        phase.steps.sync === 'running'
          ? t('step.syncing')
          : phase.stats.synced > 0
            ? t('step.syncAgain')
            : t('step.sync'),
      onClick: () => {
        if (phase.steps.sync === 'running') {
          void actions.cancelJob();
          return;
        }
        actions.setStep('sync');
        void actions.sync();
      },
    },
    {
      key: 'export',
      n: 3,
      state: phase.steps.export,
      reason: phase.locked.export,
      kbd: '⌘E',
      // With the panel open the key starts the export, as the panel's button shows, and a click here closes it.
      keyRuns: !exportPanelOpen({ step, view }) && stepKeyRuns('export', { view, job, importing }),
      cancellable: false,
      label: phase.steps.export === 'running' ? t('step.exporting') : t('step.export'),
      onClick: () => actions.setStep(step === 'export' ? 'sync' : 'export'),
    },
  ];
  return (
    <div className="shrink-0 border-b border-border bg-surface">
      <div role="group" aria-label={t('step.groupAria')} className="flex h-[52px] items-stretch">
        {entries.map((entry, i) => (
          <Fragment key={entry.key}>
            {i > 0 && <ChevronRight aria-hidden size={14} className="shrink-0 self-center text-text-faint" />}
            <div className="min-w-0 flex-1">
              <StepButton entry={entry} current={step === entry.key} pct={job?.pct ?? 0} />
            </div>
          </Fragment>
        ))}
      </div>
      <PhaseLine />
    </div>
  );
}
