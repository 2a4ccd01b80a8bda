// The window's footer: counts, the current step's hint and the running job's progress.
import { useShallow } from 'zustand/react/shallow';
import { useAppStore } from '../stores/app';
import { translateError, useTranslate } from '../stores/translate';
import { Button } from './controls/Button';
import { phaseStats } from './phase';

export function StatusBar() {
  const t = useTranslate();
  const { view, job, step, cancelJob } = useAppStore(
    useShallow((s) => ({ view: s.view, job: s.job, step: s.step, cancelJob: s.cancelJob })),
  );
  const stats = phaseStats(view);
  const pct = Math.round((job?.pct ?? 0) * 100);
  const message = job ? translateError(job.message, job.vars) : '';
  return (
    <footer className="flex h-[28px] shrink-0 items-center gap-4 border-t border-border bg-surface px-3 text-[11px] text-text-muted">
      <span>
        {view ? t('status.counts', { tracks: stats.tracks, clips: stats.clips }) : '—'}
        {stats.failed + stats.pending > 0 && (
          <span className="text-danger">
            {' · '}
            {t('status.unsynced', { n: stats.failed + stats.pending })}
          </span>
        )}
      </span>
      <span className="hidden truncate min-[768px]:inline">{t(`status.hint.${step}`)}</span>
      {job && (
        <div
          role="progressbar"
          aria-valuenow={pct}
          aria-valuemin={0}
          aria-valuemax={100}
          aria-label={message}
          className="ml-auto flex items-center gap-4"
        >
          <span aria-live="polite" className="truncate">
            {message}
          </span>
          <span className="h-[2px] w-[140px] overflow-hidden rounded-full bg-border-strong">
            <span className="block h-full bg-accent transition-[width] duration-base" style={{ width: `${pct}%` }} />
          </span>
          <span className="w-[24px] text-right font-mono">{pct}%</span>
          {job.kind !== 'prepare' && job.kind !== 'ffmpeg' && (
            <Button variant="ghost" size="sm" onClick={() => void cancelJob()}>
              {t('common.cancel')}
            </Button>
          )}
        </div>
      )}
    </footer>
  );
}
