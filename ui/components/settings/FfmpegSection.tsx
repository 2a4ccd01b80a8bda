// FFmpeg in the settings sheet: what the core located, and the ways to choose, detect, download
// or remove it. The status lives in the main store; only the confirmation is local.
import { useEffect, useState } from 'react';
import { CircleCheck, CircleX, Download, FileCog } from 'lucide-react';
import { useShallow } from 'zustand/react/shallow';
import { getBackend, type BackendClient } from '../../client/backend';
import type { ToolStatus } from '../../client/contract';
import { useAppStore } from '../../stores/app';
import { translateError, useTranslate, type MessageKey, type Translate } from '../../stores/translate';
import { failureText, Section, SmallButton } from './Section';

const sourceKey: Record<string, MessageKey> = {
  user: 'ff.src.user',
  managed: 'ff.src.managed',
  system: 'ff.src.system',
};

/** Runs the section's commands: a status the core answers goes to the store, a refusal to a toast. */
function ffmpegCommands(setFfmpeg: (status: ToolStatus) => void, toast: (kind: 'danger', text: string) => void) {
  const refused = (e: unknown) => toast('danger', translateError(failureText(e)));
  const run = async (command: (b: BackendClient) => Promise<ToolStatus>) => {
    try {
      setFfmpeg(await command(await getBackend()));
    } catch (e) {
      refused(e);
    }
  };
  return {
    run,
    choose: async () => {
      const path = await (await getBackend()).pickFile();
      if (path) await run((b) => b.ffmpegSetPath(path));
    },
    // The download is a job: its progress and end come as events, not as this answer.
    install: async () => {
      try {
        await (await getBackend()).ffmpegInstall();
      } catch (e) {
        refused(e);
      }
    },
  };
}

export function FfmpegSection({ open }: { open: boolean }) {
  const t = useTranslate();
  const { status, job, loadFfmpeg, setFfmpeg, toast } = useAppStore(
    useShallow((s) => ({
      status: s.ffmpeg,
      job: s.job,
      loadFfmpeg: s.loadFfmpeg,
      setFfmpeg: s.setFfmpeg,
      toast: s.toast,
    })),
  );
  const [confirming, setConfirming] = useState(false);

  useEffect(() => {
    if (open) void loadFfmpeg();
  }, [open, loadFfmpeg]);

  const installing = job?.kind === 'ffmpeg';
  const commands = ffmpegCommands(setFfmpeg, toast);
  const download = () => {
    setConfirming(false);
    void commands.install();
  };

  const line =
    installing && job
      ? translateError(job.message, job.vars)
      : status?.found
        ? t('ff.found', { version: status.version ?? '?' })
        : t('ff.notFound');
  const showConfirm = confirming && status !== null;
  const nothingToInstall = status !== null && !status.found && !status.can_install;

  return (
    <Section title={t('ff.title')} desc={t('ff.desc')}>
      <div className="flex flex-col gap-[4px] rounded-md border border-border p-[6px]">
        <StatusLine status={status} line={line} t={t} />
        {showConfirm && (
          <InstallConfirm status={status} onCancel={() => setConfirming(false)} onDownload={download} t={t} />
        )}
        <div className="flex flex-wrap gap-[0.375rem]">
          {status?.can_install && status.source !== 'managed' && !showConfirm && (
            <SmallButton disabled={job !== null} onClick={() => setConfirming(true)}>
              <Download size={13} aria-hidden />
              {t('ff.install')}
            </SmallButton>
          )}
          <SmallButton disabled={installing} onClick={() => void commands.choose()}>
            <FileCog size={13} aria-hidden />
            {t('ff.choose')}
          </SmallButton>
          {status?.source === 'user' && (
            <SmallButton onClick={() => void commands.run((b) => b.ffmpegAuto())}>{t('ff.auto')}</SmallButton>
          )}
          {status?.source === 'managed' && (
            <SmallButton disabled={installing} onClick={() => void commands.run((b) => b.ffmpegRemove())}>
              {t('ff.remove')}
            </SmallButton>
          )}
          {nothingToInstall && (
            <SmallButton onClick={() => void commands.run((b) => b.ffmpegAuto())}>{t('ff.auto')}</SmallButton>
          )}
        </div>
        {nothingToInstall && <p className="m-0 text-[11px] text-text-faint">{t('ff.manualHint')}</p>}
      </div>
    </Section>
  );
}

/** Found or not (or the download's progress), and where the found FFmpeg came from. */
function StatusLine({ status, line, t }: { status: ToolStatus | null; line: string; t: Translate }) {
  return (
    <div className="flex items-start gap-[4px]">
      {status?.found ? (
        <CircleCheck size={16} aria-hidden className="mt-[0.125rem] shrink-0 text-success" />
      ) : (
        <CircleX size={16} aria-hidden className="mt-[0.125rem] shrink-0 text-text-faint" />
      )}
      <div className="flex min-w-0 flex-1 flex-col">
        <span data-testid="ff-status" className="text-[13px] text-text">
          {line}
        </span>
        {status?.found && status.path && (
          <span title={status.path} className="truncate text-[11px] text-text-faint">
            {sourceKey[status.source] ? `${t(sourceKey[status.source])} · ${status.path}` : status.path}
          </span>
        )}
      </div>
    </div>
  );
}

/** The question before a download: where from, under which licence, how large. */
function InstallConfirm({
  status,
  onCancel,
  onDownload,
  t,
}: {
  status: ToolStatus;
  onCancel: () => void;
  onDownload: () => void;
  t: Translate;
}) {
  return (
    <div
      role="alertdialog"
      aria-labelledby="ffc-title"
      className="rounded-sm bg-surface-raised p-[0.625rem] text-[12px] text-text-muted"
    >
      <div id="ffc-title" className="mb-[2px] text-[13px] font-medium text-text">
        {t('ff.confirmTitle')}
      </div>
      <p className="m-0 mb-[4px]">
        {t('ff.confirmText', {
          source: status.install_source ?? '',
          license: status.install_license ?? '',
          size: status.install_size ?? '',
        })}
      </p>
      <div className="flex justify-end gap-[4px]">
        <SmallButton onClick={onCancel}>{t('common.cancel')}</SmallButton>
        <SmallButton accent onClick={onDownload}>
          <Download size={13} aria-hidden />
          {t('ff.download')}
        </SmallButton>
      </div>
    </div>
  );
}
