// The export side panel: format, options, destination and the Export button over the export
// history. It keeps only the choice of format and options; the job and the history live in the
// main store.
import { useEffect, useState } from 'react';
import { FolderOpen, Inbox, Trash2 } from 'lucide-react';
import { useShallow } from 'zustand/react/shallow';
import { getBackend } from '../../client/backend';
import type { ExportFormat, ExportRow } from '../../client/contract';
import { appStore, useAppStore } from '../../stores/app';
import { settingsStore } from '../../stores/settings';
import { translateError, useTranslate, type Translate } from '../../stores/translate';
import { Button } from '../controls/Button';
import { CheckField } from '../controls/CheckField';
import { EmptyPlaceholder } from '../controls/EmptyPlaceholder';
import { baseName, exportFormats, exportOptions, isFileFormat } from './formats';
import { FormatSelect } from './FormatSelect';
import { isPlaced } from '../../stores/clip-status';
import { canStartExport, choiceNeedsFfmpeg, defaultExportChoice, type PanelOptions } from '../../stores/export-choice';

const statusLook: Record<string, string> = {
  done: 'text-success bg-success-soft',
  failed: 'text-danger bg-danger-soft',
};

/** The folder exports are written to, as the core names it; empty until it answers. */
function useExportsDir(): string {
  const [dir, setDir] = useState('');
  useEffect(() => {
    let live = true;
    getBackend()
      .then((b) => b.exportsDir())
      .then(
        (answer) => live && setDir(answer),
        () => {},
      );
    return () => {
      live = false;
    };
  }, []);
  return dir;
}

export function ExportPanel() {
  const t = useTranslate();
  const s = useAppStore(
    useShallow((st) => ({
      view: st.view,
      job: st.job,
      exports: st.exports,
      ffmpeg: st.ffmpeg,
      loadExports: st.loadExports,
      clearExports: st.clearExports,
      exportChoice: st.exportChoice,
      setChoice: st.setExportChoice,
      exportChosen: st.exportChosen,
    })),
  );
  const { format, options } = s.exportChoice;
  const { loadExports, setChoice } = s;
  useEffect(() => void loadExports(), [loadExports]);
  // The choice lasts while the panel is shown: it opens on the defaults each time.
  useEffect(() => () => setChoice(defaultExportChoice), [setChoice]);
  const dest = useExportsDir();

  const formats = exportFormats.map((f) => ({ ...f, text: f.label ?? t(f.labelKey!), desc: t(f.descKey) }));
  const chosen = formats.find((f) => f.id === format) ?? formats[0];
  const synced = s.view?.clips.filter(isPlaced).length ?? 0;
  const exporting = s.job?.kind === 'export';
  const needsFfmpeg = choiceNeedsFfmpeg(s);
  const disabled = !canStartExport(s);

  return (
    <aside
      data-testid="export-panel"
      aria-label={t('exp.title')}
      className="flex w-[360px] shrink-0 flex-col border-l border-border bg-surface"
    >
      <div className="flex flex-col gap-[8px] border-b border-border p-[8px]">
        <h2 className="m-0 text-[20px] leading-[26px] font-semibold text-text">{t('exp.title')}</h2>
        {synced === 0 && (
          <p className="m-0 rounded-md bg-warning-soft px-[8px] py-[6px] text-[13px] text-warning">
            {t('exp.notSynced')}
          </p>
        )}
        <div className="flex flex-col gap-[4px]">
          <label htmlFor="export-format" className="text-[12px] text-text-muted">
            {t('exp.format')}
          </label>
          <FormatSelect formats={formats} value={format} onChange={(f) => setChoice({ format: f, options })} />
          <p className="m-0 text-[12px] text-text-faint">{chosen.desc}</p>
        </div>
        <FormatOptions
          format={format}
          options={options}
          onChange={(name, on) => setChoice({ format, options: { ...options, [name]: on } })}
          t={t}
        />
        <p className="m-0 truncate text-[12px] text-text-faint">
          {t('exp.dest')}{' '}
          <span className="font-mono" title={dest || undefined}>
            {dest || '…'}
          </span>
        </p>
        <ExportRun
          format={format}
          progress={exporting && s.job ? translateError(s.job.message, s.job.vars) : null}
          disabled={disabled}
          needsFfmpeg={needsFfmpeg}
          onRun={() => void s.exportChosen()}
          onOpenSettings={() => settingsStore.getState().setOpen(true)}
          t={t}
        />
      </div>
      <History rows={s.exports} labels={formats} onClear={() => void s.clearExports()} />
    </aside>
  );
}

/** What the format writes beside the timeline: a note for the media formats, else its option boxes. */
function FormatOptions({
  format,
  options,
  onChange,
  t,
}: {
  format: ExportFormat;
  options: PanelOptions;
  onChange: (name: keyof PanelOptions, on: boolean) => void;
  t: Translate;
}) {
  return (
    <div className="flex flex-col gap-[10px]">
      {isFileFormat(format) ? (
        <p className="m-0 text-[12px] text-text-muted">
          {t('exp.mediaNote')}
          {format === 'video_files' && <> {t('exp.videoNote')}</>}
        </p>
      ) : (
        exportOptions
          .filter((o) => (o.formats as readonly string[]).includes(format))
          .map((o) => (
            <CheckField
              key={o.name}
              id={o.checkboxId}
              checked={options[o.name]}
              onChange={(on) => onChange(o.name, on)}
              label={t(o.labelKey)}
              hint={o.hintKey ? t(o.hintKey) : undefined}
            />
          ))
      )}
    </div>
  );
}

/** The Export button, the way to FFmpeg when the format needs it and the slow format's warning. */
function ExportRun({
  format,
  progress,
  disabled,
  needsFfmpeg,
  onRun,
  onOpenSettings,
  t,
}: {
  format: ExportFormat;
  /** The running export's progress line, shown on the button; null while none runs. */
  progress: string | null;
  disabled: boolean;
  needsFfmpeg: boolean;
  onRun: () => void;
  onOpenSettings: () => void;
  t: Translate;
}) {
  return (
    <>
      <Button
        variant="primary"
        size="lg"
        kbd="⌘E"
        className="w-full"
        loading={progress !== null}
        disabled={disabled}
        onClick={onRun}
      >
        {progress ?? t('exp.run')}
      </Button>
      {needsFfmpeg && (
        <button
          type="button"
          onClick={onOpenSettings}
          className="w-full rounded-sm bg-warning-soft px-[8px] py-[4px] text-left text-[12px] text-warning hover:underline"
        >
          {t('exp.needsFfmpeg')}
        </button>
      )}
      {format === 'video_files' && <p className="m-0 text-[12px] text-text-faint">{t('exp.slow')}</p>}
    </>
  );
}

function History({
  rows,
  labels,
  onClear,
}: {
  rows: ExportRow[];
  labels: { id: string; text: string }[];
  onClear: () => void;
}) {
  const t = useTranslate();
  const reveal = (path: string) => {
    // Without a file manager the folder may not open either: say so rather than do nothing.
    getBackend()
      .then((b) => b.revealPath(path))
      .catch(() => appStore.getState().toast('danger', t('exp.revealFailed')));
  };
  return (
    <section className="flex min-h-0 flex-1 flex-col">
      <div className="flex h-[32px] shrink-0 items-center justify-between px-[8px]">
        <h3 className="m-0 text-[13px] font-semibold text-text-muted">{t('exp.history')}</h3>
        {rows.length > 0 && (
          <Button variant="ghost" size="sm" onClick={onClear}>
            <Trash2 size={13} aria-hidden /> {t('common.clear')}
          </Button>
        )}
      </div>
      <div
        role="grid"
        aria-label={t('exp.historyAria')}
        className={`min-h-0 flex-1 overflow-y-auto ${rows.length === 0 ? 'empty-region' : ''}`}
      >
        {rows.length === 0 ? (
          <EmptyPlaceholder icon={<Inbox size={32} strokeWidth={1.5} />} title={t('exp.emptyTitle')}>
            <p className="m-0 text-[12px]">{t('exp.emptyText')}</p>
          </EmptyPlaceholder>
        ) : (
          rows.map((row) => (
            <div
              key={row.id}
              role="row"
              className="flex flex-col gap-[4px] border-t border-border px-[8px] py-[6px] text-[13px]"
            >
              <div role="gridcell" className="flex items-center gap-[6px]">
                <span
                  className={`rounded-xs px-[5px] text-[11px] font-medium uppercase ${statusLook[row.status] ?? 'text-accent bg-accent-soft'}`}
                >
                  {labels.find((l) => l.id === row.format)?.text ?? row.format}
                </span>
                <span className="text-[12px] text-text-faint">{new Date(row.created_at).toLocaleString()}</span>
              </div>
              {row.error && (
                // A finished export's note is a warning, in the user's language; a failed one's
                // error is the failure, as stored.
                <div
                  role="gridcell"
                  className={`text-[12px] ${row.status === 'done' ? 'text-warning' : 'text-danger'}`}
                >
                  {row.status === 'done' ? translateError(row.error) : row.error}
                </div>
              )}
              {row.output_paths.length > 0 && (
                <div role="gridcell" className="flex flex-col">
                  {row.output_paths.map((path) => (
                    <button
                      key={path}
                      type="button"
                      title={t('exp.reveal')}
                      onClick={() => reveal(path)}
                      className="flex w-full min-w-0 items-center gap-[4px] rounded-xs px-[2px] text-left text-text hover:bg-surface-raised"
                    >
                      <FolderOpen size={13} aria-hidden className="shrink-0 text-text-muted" />
                      <span className="truncate">{baseName(path)}</span>
                    </button>
                  ))}
                </div>
              )}
            </div>
          ))
        )}
      </div>
    </section>
  );
}
