// One line under the steps: what is happening now → what comes next.
import { Check, LoaderCircle } from 'lucide-react';
import { useShallow } from 'zustand/react/shallow';
import { useAppStore } from '../stores/app';
import { useTranslate } from '../stores/translate';
import { Button } from './controls/Button';
import { derivePhase } from './phase';

export function PhaseLine() {
  const t = useTranslate(); // draws again when the language changes
  const { view, job, importing, importFiles, cancelImports } = useAppStore(
    useShallow((s) => ({
      view: s.view,
      job: s.job,
      importing: s.importing,
      importFiles: s.importFiles,
      cancelImports: s.cancelImports,
    })),
  );
  const phase = derivePhase(view, job, importing, importFiles);
  const busy =
    phase.id === 'importing' || phase.id === 'analyzing' || phase.id === 'syncing' || phase.id === 'exporting';
  const tone = busy ? 'text-accent' : phase.id === 'synced' ? 'text-success' : 'text-text-muted';
  return (
    <div
      role="status"
      aria-live="polite"
      className="flex h-[30px] items-center gap-3 border-t border-border px-4 text-[12px]"
    >
      <span className={`flex shrink-0 items-center gap-3 ${tone}`}>
        {busy ? (
          <LoaderCircle size={12} className="animate-spin" />
        ) : phase.id === 'synced' ? (
          <Check size={12} />
        ) : (
          <span className="h-[6px] w-[6px] rounded-full bg-current" />
        )}
        <span data-testid="phase-now">{phase.now}</span>
      </span>
      <span className="text-text-faint">→</span>
      <span className="truncate text-text-faint">{phase.next}</span>
      {phase.id === 'importing' && importFiles && (
        // Stops the walk and the probing; the import then adds nothing.
        <Button variant="ghost" size="sm" className="ml-auto shrink-0" onClick={() => void cancelImports()}>
          {t('common.cancel')}
        </Button>
      )}
    </div>
  );
}
