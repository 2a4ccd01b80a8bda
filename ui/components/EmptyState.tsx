// The empty project's invitation to drop or pick the first source.
import { FolderPlus } from 'lucide-react';
import { useShallow } from 'zustand/react/shallow';
import { useAppStore } from '../stores/app';
import { useTranslate } from '../stores/translate';
import { Button } from './controls/Button';
import { EmptyPlaceholder } from './controls/EmptyPlaceholder';

export function EmptyState() {
  const t = useTranslate();
  const { dragOver, pickFolders, pickMedia } = useAppStore(
    useShallow((s) => ({ dragOver: s.dragOver, pickFolders: s.pickFolders, pickMedia: s.pickMedia })),
  );
  return (
    <div className="flex flex-1 items-center justify-center p-8">
      <div className={`w-full max-w-[560px] rounded-lg border-2 border-dashed p-8 ${dragOver ? 'border-accent bg-accent-soft/30' : 'border-border-strong'}`}>
        <EmptyPlaceholder icon={<FolderPlus size={28} />} title={dragOver ? t('src.releaseFirst') : t('src.dropFirst')}>
          <p className="m-0 text-[13px]">{t('src.firstDesc')}</p>
          <div className="mt-4 flex gap-4">
            <Button variant="primary" onClick={() => void pickFolders(null)}>{t('src.pickFolder')}</Button>
            <Button onClick={() => void pickMedia(null)}>{t('src.pickFiles')}</Button>
          </div>
        </EmptyPlaceholder>
      </div>
    </div>
  );
}
