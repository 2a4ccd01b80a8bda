// The strip under the steps bar: the removal question, the proxies question and the project's
// warnings (three rows, the rest counted). It only draws the main store's state.
import { useEffect, useRef, type ReactNode } from 'react';
import { AlertTriangle, CircleX, Info, X } from 'lucide-react';
import { useShallow } from 'zustand/react/shallow';
import { useAppStore } from '../../stores/app';
import { settingsStore } from '../../stores/settings';
import { useTranslate } from '../../stores/translate';
import { Button } from '../controls/Button';
import { offersSettings, severity, SHOWN_WARNINGS, warningText, type Severity } from './warnings';

const look: Record<Severity, { row: string; icon: ReactNode }> = {
  danger: {
    row: 'text-danger bg-danger-soft border-danger',
    icon: <CircleX size={16} aria-hidden className="shrink-0" />,
  },
  warning: {
    row: 'text-warning bg-warning-soft border-warning',
    icon: <AlertTriangle size={16} aria-hidden className="shrink-0" />,
  },
  info: { row: 'text-accent bg-accent-soft border-accent', icon: <Info size={16} aria-hidden className="shrink-0" /> },
};

function BannerRow({
  tone,
  role,
  labelId,
  text,
  children,
}: {
  tone: Severity;
  role: 'alertdialog' | 'status';
  labelId?: string;
  text: string;
  children?: ReactNode;
}) {
  return (
    <div
      role={role}
      aria-labelledby={labelId}
      data-severity={tone}
      className={`flex items-center gap-[10px] rounded-md border-l-[3px] px-[6px] py-[4px] text-[13px] ${look[tone].row}`}
    >
      {look[tone].icon}
      <span id={labelId} className="min-w-0 flex-1">
        {text}
      </span>
      {children && <span className="ml-auto flex shrink-0 items-center gap-[4px]">{children}</span>}
    </div>
  );
}

export function BannerStack() {
  const t = useTranslate();
  const s = useAppStore(
    useShallow((st) => ({
      pendingRemove: st.pendingRemove,
      pendingProxies: st.pendingProxies,
      warnings: st.warnings,
      cancelRemove: st.cancelRemove,
      confirmRemove: st.confirmRemove,
      answerProxies: st.answerProxies,
      dismissWarning: st.dismissWarning,
    })),
  );
  const deleteRef = useRef<HTMLButtonElement>(null);
  const skipRef = useRef<HTMLButtonElement>(null);
  const { pendingRemove, pendingProxies, warnings, cancelRemove } = s;

  // Enter or Space confirms a removal as soon as it is asked; Escape anywhere cancels it.
  useEffect(() => {
    if (!pendingRemove) return;
    deleteRef.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') cancelRemove();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [pendingRemove, cancelRemove]);

  useEffect(() => {
    if (pendingProxies) skipRef.current?.focus();
  }, [pendingProxies]);

  const shown = warnings.slice(0, SHOWN_WARNINGS);
  const more = warnings.length - shown.length;
  if (!pendingRemove && !pendingProxies && warnings.length === 0) return null;

  return (
    <div className="flex shrink-0 flex-col gap-[2px] px-[6px] pt-[4px]">
      {pendingRemove && (
        <BannerRow
          tone="danger"
          role="alertdialog"
          labelId="banner-remove"
          text={t(pendingRemove.kind === 'clip' ? 'banner.removeClip' : 'banner.removeTrack', {
            name: pendingRemove.name,
          })}
        >
          <Button variant="ghost" size="sm" onClick={cancelRemove}>
            {t('common.cancel')}
          </Button>
          <Button ref={deleteRef} variant="danger" size="sm" onClick={() => void s.confirmRemove()}>
            {t('common.delete')}
          </Button>
        </BannerRow>
      )}
      {pendingProxies && (
        <BannerRow
          tone="warning"
          role="alertdialog"
          labelId="banner-proxies"
          text={t('banner.proxies', { n: pendingProxies.n })}
        >
          <Button variant="ghost" size="sm" onClick={() => s.answerProxies(true)}>
            {t('banner.proxiesAdd')}
          </Button>
          <Button ref={skipRef} variant="primary" size="sm" onClick={() => s.answerProxies(false)}>
            {t('banner.proxiesSkip')}
          </Button>
        </BannerRow>
      )}
      {shown.map((w) => (
        <BannerRow key={w.code} tone={severity(w.code)} role="status" text={warningText(w, t)}>
          {offersSettings(w.code) && (
            <Button variant="ghost" size="sm" onClick={() => settingsStore.getState().setOpen(true)}>
              {t('banner.openSettings')}
            </Button>
          )}
          <button
            type="button"
            aria-label={t('common.close')}
            onClick={() => s.dismissWarning(w.code)}
            className="flex h-[20px] w-[20px] items-center justify-center rounded-sm opacity-70 hover:opacity-100"
          >
            <X size={14} aria-hidden />
          </button>
        </BannerRow>
      ))}
      {more > 0 && <p className="m-0 text-[12px] text-text-faint">{t('banner.more', { n: more })}</p>}
    </div>
  );
}
