// The page's root until the main store arrives: starts a fresh project and shows it.
import { useEffect, useState } from 'react';
import type { ProjectView } from '../client/contract';
import { getBackend } from '../client/backend';
import { translateError, useTranslate } from '../stores/translate';

export function App() {
  const t = useTranslate();
  const [view, setView] = useState<ProjectView | null>(null);
  const [failure, setFailure] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    getBackend()
      .then((backend) => backend.projectNew())
      .then((v) => live && setView(v))
      .catch((e: unknown) => live && setFailure(translateError(String(e))));
    return () => {
      live = false;
    };
  }, []);

  return (
    <main className="flex h-full flex-col items-center justify-center gap-2">
      {failure !== null ? (
        <p role="alert">{failure}</p>
      ) : view === null ? (
        <p>{t('common.loading')}</p>
      ) : view.clips.length === 0 ? (
        <>
          <p className="text-lg font-semibold">{t('phase.empty.now')}</p>
          <p className="opacity-70">{t('src.dropFirst')}</p>
        </>
      ) : (
        <p>{t('status.counts', { tracks: view.tracks.length, clips: view.clips.length })}</p>
      )}
    </main>
  );
}
