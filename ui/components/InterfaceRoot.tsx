// The page's root: header, steps, main region and status bar; starts the page once and answers
// the window-wide shortcuts.
import { useEffect, useState } from 'react';
import * as RadixTooltip from '@radix-ui/react-tooltip';
import { useShallow } from 'zustand/react/shallow';
import { appStore, useAppStore } from '../stores/app';
import { exportPanelOpen } from '../stores/export-choice';
import { translateError, useTranslate } from '../stores/translate';
import { AppHeader } from './AppHeader';
import { EmptyState } from './notices/EmptyState';
import { BannerStack } from './notices/BannerStack';
import { ExportPanel } from './export/ExportPanel';
import { handleShortcut } from './shortcuts';
import { StatusBar } from './StatusBar';
import { StepsBar } from './StepsBar';
import { TimelineView } from './timeline/TimelineView';
import { MediaHost } from './player/MediaHost';
import { PlaybackClock } from './player/PlaybackClock';
import { PlayerPanel } from './player/PlayerPanel';
import { ToastStack } from './notices/ToastStack';
import { UpdaterBanner } from './notices/UpdaterBanner';
import { SettingsSheet } from './settings/SettingsSheet';

export function InterfaceRoot() {
  const t = useTranslate();
  const [ready, setReady] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  // Only what decides the layout: a job's progress or a new view must not render the whole page.
  const { hasTracks, panelOpen, init } = useAppStore(
    useShallow((s) => ({ hasTracks: (s.view?.tracks.length ?? 0) > 0, panelOpen: exportPanelOpen(s), init: s.init })),
  );
  const playerOpen = useAppStore((s) => s.playerOpen);

  useEffect(() => {
    init().then(
      () => setReady(true),
      (e: unknown) =>
        setFailure(translateError(typeof e === 'string' ? e : e instanceof Error ? e.message : String(e))),
    );
  }, [init]);

  // Each key reads the store as it is at that moment.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => handleShortcut(e, appStore.getState());
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  return (
    <RadixTooltip.Provider>
      <div className="flex h-full flex-col">
        <AppHeader />
        <StepsBar />
        <BannerStack />
        <main className="flex min-h-0 flex-1 overflow-hidden">
          {failure !== null ? (
            <p role="alert" className="m-auto max-w-[560px] text-center text-[13px] text-danger">
              {failure}
            </p>
          ) : !ready ? (
            <p className="m-auto text-[13px] text-text-muted">{t('common.loading')}</p>
          ) : hasTracks ? (
            <div className="flex min-w-0 flex-1 flex-col">
              <TimelineView />
              {playerOpen && <PlayerPanel />}
              <PlaybackClock />
              <MediaHost />
            </div>
          ) : (
            <EmptyState />
          )}
          {ready && panelOpen && <ExportPanel />}
        </main>
        <StatusBar />
        <ToastStack />
        <UpdaterBanner />
        <SettingsSheet />
      </div>
    </RadixTooltip.Provider>
  );
}
