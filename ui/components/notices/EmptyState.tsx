// The empty project's first-use surface: a drop zone that mirrors a drag over the window (the
// store adds whatever is dropped anywhere), the two pickers and the example order of sources.
import { Fragment } from 'react';
import { FileAudio, FolderDown, FolderOpen, Plus } from 'lucide-react';
import { useShallow } from 'zustand/react/shallow';
import { canAddMedia, useAppStore } from '../../stores/app';
import { useTranslate, type MessageKey } from '../../stores/translate';
import { Button } from '../controls/Button';

const examples: readonly MessageKey[] = [
  'src.example.recorder',
  'src.example.recorder2',
  'src.example.camA',
  'src.example.camB',
];

export function EmptyState() {
  const t = useTranslate();
  const { dragOver, job, pickFolders, pickMedia } = useAppStore(
    useShallow((s) => ({ dragOver: s.dragOver, job: s.job, pickFolders: s.pickFolders, pickMedia: s.pickMedia })),
  );
  const blocked = !canAddMedia(job);
  return (
    <div className="flex min-w-0 flex-1 items-center justify-center overflow-auto">
      <div className="flex w-full max-w-[640px] flex-col gap-[8px] p-[16px]">
        <div
          data-testid="drop-zone"
          data-drag={dragOver || undefined}
          className={`rounded-lg border-2 border-dashed p-[24px] text-center ${dragOver ? 'border-accent bg-accent-soft/40' : 'border-border-strong'}`}
        >
          <div className="mx-auto flex h-[3.5rem] w-[3.5rem] items-center justify-center rounded-full bg-surface-raised text-accent">
            <FolderDown size={28} strokeWidth={1.6} aria-hidden />
          </div>
          <div className="mt-[8px] font-mono text-[12px] uppercase tracking-[0.08em] text-accent">
            {t('src.label', { n: 1 })}
          </div>
          <h2 className="m-0 mt-[4px] text-[20px] leading-[26px] font-semibold text-text">
            {dragOver ? t('src.releaseFirst') : t('src.dropFirst')}
          </h2>
          <p className="mx-auto mt-[6px] mb-0 max-w-[440px] text-[13px] text-text-muted">{t('src.firstDesc')}</p>
          <div className="mt-[16px] flex justify-center gap-[4px]">
            <Button variant="primary" disabled={blocked} onClick={() => void pickFolders(null)}>
              <FolderOpen size={15} aria-hidden className="mr-[2px]" />
              {t('src.pickFolder')}
            </Button>
            <Button variant="secondary" disabled={blocked} kbd="⌘F" onClick={() => void pickMedia(null)}>
              <FileAudio size={15} aria-hidden className="mr-[2px]" />
              {t('src.pickFiles')}
            </Button>
          </div>
        </div>
        <ol
          aria-label={t('src.orderAria')}
          className="m-0 flex list-none flex-wrap items-center justify-center gap-[6px] p-0 text-[12px] text-text-faint"
        >
          {examples.map((key, i) => (
            <Fragment key={key}>
              <li
                className={`flex items-center gap-[6px] rounded-pill border px-[10px] py-[2px] ${i === 0 ? 'border-accent text-text' : 'border-border'}`}
              >
                <span
                  className={`flex h-[14px] min-w-[14px] items-center justify-center rounded-full px-[3px] font-mono text-[10px] ${i === 0 ? 'bg-accent text-on-accent' : 'bg-surface-raised'}`}
                >
                  {i + 1}
                </span>
                {t(key)}
              </li>
              {i < examples.length - 1 && <span aria-hidden>→</span>}
            </Fragment>
          ))}
          <li className="flex items-center gap-[2px]">
            <Plus size={12} aria-hidden />…
          </li>
        </ol>
        <p className="m-0 text-center text-[12px] text-text-faint">{t('src.footer')}</p>
      </div>
    </div>
  );
}
