// While files are dragged over the timeline: where a drop would go.
import { useShallow } from 'zustand/react/shallow';
import { useAppStore } from '../stores/app';
import { useTranslate } from '../stores/translate';

export function DropOverlay() {
  const t = useTranslate();
  const { dragOver, dragTarget, view } = useAppStore(
    useShallow((s) => ({ dragOver: s.dragOver, dragTarget: s.dragTarget, view: s.view })),
  );
  if (!dragOver) return null;
  const target = view?.tracks.find((tr) => tr.id === dragTarget);
  return (
    <div className="pointer-events-none absolute inset-y-0 left-[220px] right-0 z-20 flex items-center justify-center border-2 border-dashed border-accent bg-accent-soft/30">
      <div className="rounded-md bg-surface-overlay px-4 py-2 text-center text-[16px] leading-[22px] font-medium text-text shadow-pop">
        {target ? (
          <div>{t('drop.addTo', { name: target.name })}</div>
        ) : (
          <div className="font-bold">{t('drop.newSource', { n: (view?.tracks.length ?? 0) + 1 })}</div>
        )}
        <div className="mt-0.5 text-[12px] text-text-muted">{target ? t('drop.hintTo') : t('drop.hintNew')}</div>
      </div>
    </div>
  );
}
