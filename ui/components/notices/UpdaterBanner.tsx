// The offer of a newer version at the bottom right, inside the desktop shell only. Checks once when
// mounted; a failed check leaves no message, a failed install or restart says why in a toast.
import { useEffect, useState } from 'react';
import { checkUpdate, inShell, installUpdate, restartApp, type UpdateInfo } from '../../client/backend';
import { useAppStore } from '../../stores/app';
import { translateError, useTranslate } from '../../stores/translate';
import { Button } from '../controls/Button';

export function UpdaterBanner() {
  const t = useTranslate();
  const [update, setUpdate] = useState<UpdateInfo | null>(null);
  const [installing, setInstalling] = useState(false);
  const toast = useAppStore((s) => s.toast);

  useEffect(() => {
    if (!inShell) return;
    let live = true;
    checkUpdate().then(
      (found) => live && setUpdate(found),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  if (!update) return null;

  const install = async () => {
    setInstalling(true);
    try {
      await installUpdate(update);
      await restartApp();
    } catch (e) {
      setInstalling(false);
      toast('danger', translateError(e instanceof Error ? e.message : String(e)));
    }
  };

  return (
    <div
      role="status"
      className="fixed right-[8px] bottom-[40px] z-50 flex items-center gap-[6px] rounded-lg border border-accent bg-accent-soft px-[6px] py-[4px] text-[13px] text-accent shadow-[0_12px_32px_rgba(0,0,0,0.45)]"
    >
      <span>{t('upd.available', { v: update.version })}</span>
      <Button variant="primary" size="sm" loading={installing} onClick={() => void install()}>
        {t('upd.install')}
      </Button>
      {!installing && (
        <Button variant="secondary" size="sm" onClick={() => setUpdate(null)}>
          {t('upd.later')}
        </Button>
      )}
    </div>
  );
}
