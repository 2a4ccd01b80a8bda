// The project's sources and their clips, one row per track (a drop target each).
import { useShallow } from 'zustand/react/shallow';
import { useAppStore } from '../stores/app';
import { useTranslate } from '../stores/translate';
import { DropOverlay } from './DropOverlay';
import { formatDuration } from './format';

export function SourceList() {
  const t = useTranslate();
  const { view } = useAppStore(useShallow((s) => ({ view: s.view })));
  if (!view) return null;
  return (
    <div className="relative flex-1 overflow-auto">
      {view.tracks.map((track) => {
        const clips = view.clips.filter((c) => c.track_id === track.id);
        return (
          <div key={track.id} className="flex border-b border-border">
            <div data-drop-track={track.id} className="w-[220px] shrink-0 truncate border-r border-border px-4 py-3 text-[13px]">
              {track.name}
            </div>
            <div className="flex flex-wrap gap-2 px-4 py-3 text-[12px] text-text-muted">
              {clips.map((c) => (
                <span key={c.id} className="rounded-xs bg-surface-raised px-2">
                  {c.display_name} · {formatDuration(c.duration_s)} · {t(`clip.${c.sync_status}`)}
                </span>
              ))}
            </div>
          </div>
        );
      })}
      <DropOverlay />
    </div>
  );
}
