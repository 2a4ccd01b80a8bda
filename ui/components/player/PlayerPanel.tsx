// The panel under the timeline: timecode, transport, position slider, hide button and one line
// per track naming the clip under the playhead. It names clips only; the sound is MediaHost's.
import { useMemo, type ReactNode } from 'react';
import { ChevronsDown, ChevronsUp, Pause, Play, SkipBack, SkipForward, StepBack, StepForward, X } from 'lucide-react';
import { useShallow } from 'zustand/react/shallow';
import { inShell } from '../../client/backend';
import { appStore, useAppStore } from '../../stores/app';
import { timelineDuration } from '../../stores/project-helpers';
import { useTranslate, type MessageKey } from '../../stores/translate';
import { Button } from '../controls/Button';
import { Tooltip } from '../controls/Tooltip';
import { formatTimecode } from '../format';
import { clipsUnderPlayhead, timecodeRate } from './playback';
import { isByClock, isPlaced } from '../../stores/clip-status';

function Transport({
  tip,
  label,
  onClick,
  children,
}: {
  tip: MessageKey;
  label: MessageKey;
  onClick: () => void;
  children: ReactNode;
}) {
  const t = useTranslate();
  return (
    <Tooltip label={t(tip)}>
      <Button variant="icon" aria-label={t(label)} onClick={onClick}>
        {children}
      </Button>
    </Tooltip>
  );
}

/** The panel; `browserNote` shows the preview-mode note (outside the shell by default). */
export function PlayerPanel({ browserNote = !inShell }: { browserNote?: boolean }) {
  const t = useTranslate();
  const { view, playhead, playing, selected } = useAppStore(
    useShallow((s) => ({ view: s.view, playhead: s.playhead, playing: s.playing, selected: s.selectedClipId })),
  );
  const clips = view?.clips;
  const { duration, rate } = useMemo(
    () => ({ duration: timelineDuration(clips ?? []), rate: timecodeRate(clips ?? []) }),
    [clips],
  );
  const under = useMemo(() => clipsUnderPlayhead(view, playhead, selected), [view, playhead, selected]);
  const st = appStore.getState;

  return (
    <section
      data-player
      aria-label={t('player.aria')}
      className="flex max-h-[220px] shrink-0 flex-col gap-2 border-t border-border bg-surface p-3"
    >
      <div className="flex items-center gap-3">
        <span data-testid="timecode" className="tc w-[110px] shrink-0 text-text">
          {formatTimecode(playhead, rate)}
        </span>
        <div className="flex shrink-0 items-center gap-1">
          <Transport tip="player.prevUnsynced" label="player.prevUnsyncedAria" onClick={() => st().jumpUnsynced(-1)}>
            <ChevronsUp size={16} />
          </Transport>
          <Transport tip="player.back5" label="player.back5Aria" onClick={() => st().stepFrames(-5)}>
            <SkipBack size={16} />
          </Transport>
          <Transport tip="player.back1" label="player.back1Aria" onClick={() => st().stepFrames(-1)}>
            <StepBack size={16} />
          </Transport>
          <Tooltip label={t(playing ? 'player.pause' : 'player.play')}>
            <button
              type="button"
              aria-label={t(playing ? 'player.pauseAria' : 'player.playAria')}
              onClick={() => st().setPlaying(!st().playing)}
              className="inline-flex h-[32px] w-[32px] items-center justify-center rounded-sm bg-accent text-on-accent shadow-raised hover:bg-accent-hover focus-visible:shadow-focus"
            >
              {playing ? <Pause size={17} /> : <Play size={17} />}
            </button>
          </Tooltip>
          <Transport tip="player.fwd1" label="player.fwd1Aria" onClick={() => st().stepFrames(1)}>
            <StepForward size={16} />
          </Transport>
          <Transport tip="player.fwd5" label="player.fwd5Aria" onClick={() => st().stepFrames(5)}>
            <SkipForward size={16} />
          </Transport>
          <Transport tip="player.nextUnsynced" label="player.nextUnsyncedAria" onClick={() => st().jumpUnsynced(1)}>
            <ChevronsDown size={16} />
          </Transport>
        </div>
        <input
          type="range"
          aria-label={t('player.position')}
          min={0}
          max={Math.max(1, duration)}
          step={0.01}
          value={Math.min(playhead, duration)}
          onChange={(e) => st().setPlayhead(Number(e.target.value))}
          className="min-w-0 flex-1 accent-accent"
        />
        <Button variant="icon" aria-label={t('player.hide')} onClick={() => st().togglePlayer()}>
          <X size={15} />
        </Button>
      </div>
      <div
        className="grid gap-x-3 gap-y-1 overflow-auto text-[12px]"
        style={{ gridTemplateColumns: 'repeat(auto-fill, minmax(260px, 1fr))' }}
      >
        {(view?.tracks ?? []).map((track) => {
          const clip = under.get(track.id);
          return (
            <div
              key={track.id}
              data-testid="player-track"
              className={`flex min-w-0 items-center gap-2 rounded-xs px-2 py-1 ${track.muted ? 'text-text-faint' : 'text-text-muted'}`}
            >
              <span className="w-[90px] shrink-0 truncate font-medium">{track.name}</span>
              <span className="min-w-0 truncate">{clip?.display_name ?? '—'}</span>
              {clip && isByClock(clip) && <span className="shrink-0 text-warning">{t('player.byClock')}</span>}
              {clip && !isPlaced(clip) && <span className="shrink-0 text-danger">{t('player.unsynced')}</span>}
              {track.muted && <span className="shrink-0">{t('player.muted')}</span>}
            </div>
          );
        })}
      </div>
      {browserNote && <p className="m-0 text-[11px] text-text-faint">{t('player.browserOnly')}</p>}
    </section>
  );
}
