// The window's header: product name, project name, drift switch and the settings button.
import { Settings } from 'lucide-react';
import { useShallow } from 'zustand/react/shallow';
import { useAppStore } from '../stores/app';
import { useSettingsStore } from '../stores/settings';
import { useTranslate } from '../stores/translate';
import { CheckField } from './controls/CheckField';
import { Tooltip } from './controls/Tooltip';
import { ProjectNameField } from './ProjectNameField';
import { reserveTitlebarRoom } from './platform';

export function AppHeader() {
  const t = useTranslate();
  const { view, setDrift, renameProject } = useAppStore(
    useShallow((s) => ({ view: s.view, setDrift: s.setDrift, renameProject: s.renameProject })),
  );
  const setOpen = useSettingsStore((s) => s.setOpen);
  return (
    <header
      data-window-drag
      className={`flex h-[38px] shrink-0 items-center gap-3 border-b border-border bg-surface pr-3 text-[13px] leading-[18px] ${reserveTitlebarRoom ? 'titlebar-pad' : 'pl-3'}`}
    >
      <span data-window-drag className="font-semibold tracking-[-0.025em]">
        Quillet
      </span>
      {view && (
        <ProjectNameField
          projectId={view.project.id}
          name={view.project.name}
          onRename={(name) => void renameProject(name)}
        />
      )}
      <span data-window-drag className="flex-1 self-stretch" />
      {view && (
        <CheckField
          id="drift"
          label={t('app.drift')}
          checked={view.project.drift_correction}
          onChange={(on) => void setDrift(on)}
        />
      )}
      <Tooltip label={t('set.open')}>
        <button
          type="button"
          aria-label={t('set.open')}
          onClick={() => setOpen(true)}
          className="flex h-[20px] w-[20px] items-center justify-center rounded-sm text-text-muted hover:bg-surface-raised hover:text-text focus-visible:shadow-focus"
        >
          <Settings size={16} />
        </button>
      </Tooltip>
    </header>
  );
}
