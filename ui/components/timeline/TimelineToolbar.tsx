// The timeline's toolbar: the counts, the selected clip's details, the player toggle and the
// zoom controls (fit, out, slider, in).
import { memo } from 'react';
import { Maximize2, Minus, MonitorPlay, Plus } from 'lucide-react';
import type { ClipRow, ProjectView } from '../../client/contract';
import { appStore } from '../../stores/app';
import { isByClock } from '../../stores/clip-status';
import { translateError, type Translate } from '../../stores/translate';
import { Button } from '../controls/Button';
import { Tooltip } from '../controls/Tooltip';
import { formatDuration } from '../format';
import { phaseStats } from '../phase';
import { fpsText, roundHalfAway, sliderToZoom, zoomToSlider } from './geometry';

/** The selected clip's details after its name and duration. */
export function clipLine(clip: ClipRow, t: Translate): string {
  const parts = [clip.display_name, formatDuration(clip.duration_s)];
  if (clip.fps_num && clip.fps_den) parts.push(`${fpsText(clip.fps_num, clip.fps_den)} fps`);
  if (clip.sync_confidence) parts.push(t('tl.confidence', { n: roundHalfAway(clip.sync_confidence) }));
  if (isByClock(clip)) parts.push(t('tl.byClockHint'));
  // Below half a ppm the rounded value is 0: no mark then.
  const drift = clip.drift_ppm ? roundHalfAway(clip.drift_ppm) : 0;
  // A device's drift does not read as corrected on a take whose correction is not in effect.
  const n = `${drift > 0 ? '+' : ''}${drift}`;
  if (drift !== 0) parts.push(t(isUncorrected(clip) ? 'tl.driftUncorrected' : 'tl.drift', { n }));
  return parts.join(' · ');
}

/** A clip whose due drift correction is not in effect: it shows its own sound, placed by its middle. */
export const isUncorrected = (clip: ClipRow) => !clip.drift_corrected && !!clip.drift_error;

function Counts({ view, t }: { view: ProjectView; t: Translate }) {
  const clips = view.clips;
  const tracks = view.tracks.length;
  const byClock = clips.filter(isByClock).length;
  const stats = phaseStats(view);
  const unsynced = stats.failed + stats.pending;
  const uncorrected = clips.filter(isUncorrected).length;
  return (
    <span className="shrink-0 text-[12px] text-text-muted">
      {t('status.counts', { tracks, clips: clips.length })}
      {byClock > 0 && <span className="text-warning"> · {t('status.byClock', { n: byClock })}</span>}
      {uncorrected > 0 && <span className="text-warning"> · {t('status.uncorrected', { n: uncorrected })}</span>}
      {unsynced > 0 && <span className="text-danger"> · {t('status.unsynced', { n: unsynced })}</span>}
    </span>
  );
}

/**
 * The selected clip's details on up to two lines, the second ending in an ellipsis when even they
 * are too few (a narrow window beside the export panel); the whole text is its tooltip. A clip left
 * uncorrected tells why on hover instead, in the warning colour.
 */
function ClipLine({ clip, t }: { clip: ClipRow; t: Translate }) {
  const text = clipLine(clip, t);
  const uncorrected = isUncorrected(clip);
  const hint = uncorrected ? t('tl.driftErrorHint', { reason: translateError(clip.drift_error ?? '') }) : undefined;
  const line = (
    <span
      data-testid="clip-line"
      title={uncorrected ? undefined : text}
      aria-description={hint}
      className={`line-clamp-2 min-w-0 text-[12px] leading-[15px] [overflow-wrap:anywhere] ${
        uncorrected ? 'text-warning' : 'text-text-faint'
      }`}
    >
      {text}
    </span>
  );
  return hint ? <Tooltip label={hint}>{line}</Tooltip> : line;
}

interface ToolbarProps {
  view: ProjectView;
  selected: ClipRow | undefined;
  zoom: number;
  playerOpen: boolean;
  /** Zooms to show the whole timeline. */
  fit: () => void;
  t: Translate;
}

// Memoised: the view renders again for every frame of playback and of a sync's progress.
export const TimelineToolbar = memo(function TimelineToolbar({
  view,
  selected,
  zoom,
  playerOpen,
  fit,
  t,
}: ToolbarProps) {
  return (
    <div className="flex h-[44px] shrink-0 items-center gap-2 border-b border-border bg-surface px-3">
      <Counts view={view} t={t} />
      {selected && <ClipLine clip={selected} t={t} />}
      <div className="ml-auto flex shrink-0 items-center gap-1">
        <Tooltip
          label={
            <>
              {t(playerOpen ? 'tl.playerHide' : 'tl.playerShow')} <span className="kbd">P</span>
            </>
          }
        >
          <button
            type="button"
            aria-pressed={playerOpen}
            aria-label={t(playerOpen ? 'tl.playerHide' : 'tl.playerShow')}
            onClick={() => appStore.getState().togglePlayer()}
            className={`inline-flex h-[20px] items-center gap-1 rounded-sm px-2 text-[12px] font-medium ${playerOpen ? 'bg-accent-soft text-accent' : 'text-text-muted hover:bg-surface-raised hover:text-text'}`}
          >
            <MonitorPlay aria-hidden size={15} />
            {t('tl.player')}
          </button>
        </Tooltip>
        <span aria-hidden className="mx-1 h-[16px] w-px bg-border" />
        <Tooltip
          label={
            <>
              {t('tl.fit')} <span className="kbd">\</span>
            </>
          }
        >
          <Button variant="icon" aria-label={t('tl.fit')} onClick={fit}>
            <Maximize2 size={15} />
          </Button>
        </Tooltip>
        <Tooltip
          label={
            <>
              {t('tl.zoomOut')} <span className="kbd">1</span>
            </>
          }
        >
          <Button variant="icon" aria-label={t('tl.zoomOut')} onClick={() => appStore.getState().zoomTo(zoom / 1.25)}>
            <Minus size={15} />
          </Button>
        </Tooltip>
        <input
          type="range"
          aria-label={t('tl.zoom')}
          min={0}
          max={100}
          value={zoomToSlider(zoom)}
          onChange={(e) => appStore.getState().zoomTo(sliderToZoom(Number(e.target.value)))}
          className="w-[120px] accent-accent"
        />
        <Tooltip
          label={
            <>
              {t('tl.zoomIn')} <span className="kbd">2</span>
            </>
          }
        >
          <Button variant="icon" aria-label={t('tl.zoomIn')} onClick={() => appStore.getState().zoomTo(zoom * 1.25)}>
            <Plus size={15} />
          </Button>
        </Tooltip>
      </div>
    </div>
  );
});
