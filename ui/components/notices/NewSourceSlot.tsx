// The drop slot for the next source above the track rows: it lights up while a drag would make a
// new source, and offers the two pickers, which wait while a sync, export or download runs.
import { useShallow } from 'zustand/react/shallow';
import { canAddMedia, useAppStore } from '../../stores/app';
import { useTranslate } from '../../stores/translate';

export function NewSourceSlot() {
  const t = useTranslate();
  const s = useAppStore(
    useShallow((st) => ({
      dragOver: st.dragOver,
      dragTarget: st.dragTarget,
      tracks: st.view?.tracks.length ?? 0,
      job: st.job,
      pickFolders: st.pickFolders,
      pickMedia: st.pickMedia,
    })),
  );
  const n = s.tracks + 1;
  const lit = s.dragOver && s.dragTarget === 'new';
  const blocked = !canAddMedia(s.job);
  const link =
    'text-[12px] text-accent hover:underline disabled:opacity-40 disabled:no-underline disabled:cursor-default';
  return (
    <div className="h-full p-[6px]">
      <div
        data-testid="new-source-slot"
        data-lit={lit || undefined}
        className={`flex h-full flex-col justify-center rounded-md border-2 border-dashed px-[10px] ${lit ? 'border-accent bg-accent-soft/50' : 'border-border-strong'}`}
      >
        <div className="flex min-w-0 items-center gap-[4px]">
          <span
            className={`flex h-[12px] min-w-[12px] shrink-0 items-center justify-center rounded-full font-mono text-[11px] leading-none ${lit ? 'bg-accent text-on-accent' : 'bg-surface-raised text-text-muted'}`}
          >
            {n}
          </span>
          <span className="truncate text-[13px] font-medium text-text">
            {lit ? t('src.releaseNth', { n }) : t('src.dropNth', { n })}
          </span>
        </div>
        <div className="flex gap-[8px] pl-[20px]">
          <button type="button" className={link} disabled={blocked} onClick={() => void s.pickFolders(null)}>
            {t('src.folder')}
          </button>
          <button type="button" className={link} disabled={blocked} onClick={() => void s.pickMedia(null)}>
            {t('src.files')}
          </button>
        </div>
      </div>
    </div>
  );
}
