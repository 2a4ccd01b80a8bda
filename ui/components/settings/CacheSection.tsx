// The analysis cache in the settings sheet: its file count and size, and Clear. A failed clear
// is reported and the figures are read again, so the button never stays disabled without reason.
import { useEffect, useState } from 'react';
import { Database } from 'lucide-react';
import { getBackend } from '../../client/backend';
import type { CacheInfo } from '../../client/contract';
import { appStore } from '../../stores/app';
import { translateError, useTranslate } from '../../stores/translate';
import { failureText, Section, SmallButton } from './Section';

const MIB = 1_048_576;

/** Megabytes with two decimals below 1 MB and one from there, a full stop in every language. */
export function cacheMegabytes(bytes: number): string {
  const mb = bytes / MIB;
  return mb.toFixed(mb < 1 ? 2 : 1);
}

export function CacheSection({ open }: { open: boolean }) {
  const t = useTranslate();
  const [info, setInfo] = useState<CacheInfo | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (!open) return;
    let live = true;
    getBackend()
      .then((b) => b.cacheInfo())
      .then(
        (answer) => live && setInfo(answer),
        () => {},
      );
    return () => {
      live = false;
    };
  }, [open]);

  const clear = async () => {
    setBusy(true);
    try {
      const backend = await getBackend();
      try {
        await backend.cacheClear();
      } catch (e) {
        appStore.getState().toast('danger', translateError(failureText(e)));
      }
      setInfo(await backend.cacheInfo());
    } catch {
      setInfo(null);
    }
    setBusy(false);
  };

  return (
    <Section title={t('set.cache')} desc={t('set.cacheDesc')}>
      <div className="flex items-center gap-[6px] rounded-md border border-border p-[6px]">
        <Database size={18} aria-hidden className="shrink-0 text-text-muted" />
        <div className="flex min-w-0 flex-1 flex-col">
          <span data-testid="cache-stats" className="text-[13px] text-text">
            {info ? t('set.cacheStats', { n: info.entries, mb: cacheMegabytes(info.bytes) }) : '—'}
          </span>
          {info && (
            <span title={info.path} className="truncate text-[11px] text-text-faint">
              {info.path}
            </span>
          )}
        </div>
        <SmallButton className="shrink-0" disabled={busy || !info || info.entries === 0} onClick={() => void clear()}>
          {t('common.clear')}
        </SmallButton>
      </div>
    </Section>
  );
}
