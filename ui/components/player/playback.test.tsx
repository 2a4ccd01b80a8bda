import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, render, screen } from '@testing-library/react';
import * as RadixTooltip from '@radix-ui/react-tooltip';
import { appStore } from '../../stores/app';
import { clip, track, view } from '../../stores/test-fixtures';
import { advancePlayhead, clipsUnderPlayhead, syncMedia, timecodeRate, type MediaLike } from './playback';
import { PlayerPanel } from './PlayerPanel';

function element(over: Partial<MediaLike> = {}) {
  const calls: string[] = [];
  const el: MediaLike & { calls: string[] } = {
    calls,
    muted: false,
    volume: 1,
    currentTime: 0,
    paused: true,
    seeking: false,
    readyState: 4,
    play() {
      calls.push('play');
      this.paused = false;
      return Promise.reject(new Error('refused')); // a refusal is ignored
    },
    pause() {
      calls.push('pause');
      this.paused = true;
    },
    ...over,
  };
  return el;
}

describe('syncMedia', () => {
  it.each([
    // element state, playing, target, expected currentTime, action
    ['playing, 0.1 s off: left alone', { currentTime: 5.1, paused: false }, true, 5, 5.1, 'none'],
    ['playing, 0.2 s off: moved', { currentTime: 5.2, paused: false }, true, 5, 5, 'seek'],
    ['playing, still seeking: not moved again', { currentTime: 3, seeking: true }, true, 5, 3, 'none'],
    ['playing, not ready to play: not moved', { currentTime: 3, readyState: 2 }, true, 5, 3, 'none'],
    ['playing, before metadata: start position set', { currentTime: 0, readyState: 0 }, true, 5, 5, 'start-position'],
    ['stopped, 2 ms off: moved', { currentTime: 5.002 }, false, 5, 5, 'seek'],
    ['stopped, half a ms off: left alone', { currentTime: 5.0005 }, false, 5, 5.0005, 'none'],
    ['stopped, only metadata: still moved exactly', { currentTime: 1, readyState: 1 }, false, 5, 5, 'seek'],
  ] as const)('%s', (_name, state, playing, target, time, action) => {
    const el = element(state);
    expect(syncMedia(el, { muted: false, volume: 1, playing, target, seekLead: 0 })).toBe(action);
    expect(el.currentTime).toBe(time);
  });

  it('while playing a seek aims ahead by the last seek time, at most 2 s', () => {
    const el = element({ currentTime: 0, paused: false });
    syncMedia(el, { muted: false, volume: 1, playing: true, target: 5, seekLead: 0.8 });
    expect(el.currentTime).toBeCloseTo(5.8);
    syncMedia(el, { muted: false, volume: 1, playing: true, target: 20, seekLead: 9 });
    expect(el.currentTime).toBe(22);
  });

  it('plays or pauses with the playhead and takes mute and volume (limited to 0..1) from the track', () => {
    const el = element();
    syncMedia(el, { muted: true, volume: 1.5, playing: true, target: 0, seekLead: 0 });
    expect([el.muted, el.volume, el.calls]).toEqual([true, 1, ['play']]);
    syncMedia(el, { muted: false, volume: -1, playing: false, target: 0, seekLead: 0 });
    expect([el.muted, el.volume, el.calls]).toEqual([false, 0, ['play', 'pause']]);
  });
});

/** An element whose every seek takes `latency` s before it plays on; time is simulated. */
function slowElement(latency: number) {
  let now = 0;
  let seekEnds: number | null = null;
  let time = 0;
  const el: MediaLike = {
    muted: false,
    volume: 1,
    paused: true,
    readyState: 4,
    get seeking() {
      return seekEnds !== null;
    },
    get currentTime() {
      return time;
    },
    set currentTime(t: number) {
      time = t;
      seekEnds = now + latency; // a new seek restarts the wait
      this.readyState = 1;
    },
    play() {
      this.paused = false;
    },
    pause() {
      this.paused = true;
    },
  };
  const advance = (dt: number) => {
    now += dt;
    if (seekEnds !== null && now >= seekEnds) {
      seekEnds = null;
      el.readyState = 4;
      return 'seeked' as const;
    }
    if (seekEnds === null && !el.paused) time += dt;
    return null;
  };
  return { el, advance, now: () => now };
}

describe('slow media', () => {
  it('with seeks that take a second, the element catches the playhead and plays on', () => {
    const { el, advance, now } = slowElement(1);
    const frame = 1 / 60;
    let playhead = 2;
    let lead = 0;
    let seekAt: number | null = null;
    let seeks = 0;
    let inStepSince: number | null = null;
    for (let i = 0; i < 60 * 10; i++) {
      if (syncMedia(el, { muted: false, volume: 1, playing: true, target: playhead, seekLead: lead }) === 'seek') {
        seeks++;
        seekAt = now();
      }
      if (advance(frame) === 'seeked' && seekAt !== null) lead = now() - seekAt;
      playhead += frame;
      const inStep = !el.seeking && Math.abs(el.currentTime - playhead) <= 0.15;
      inStepSince = inStep ? (inStepSince ?? now()) : null;
    }
    expect(inStepSince).not.toBeNull();
    expect(now() - inStepSince!).toBeGreaterThan(5);
    expect(seeks).toBeLessThanOrEqual(3);
  });
});

describe('what plays', () => {
  const v = view(
    [track('t1'), track('t2'), track('t3')],
    [
      clip('a', 't1', { sync_offset_s: 0, duration_s: 10, fps_num: null, fps_den: null }),
      clip('b', 't1', { sync_offset_s: 5, duration_s: 10, fps_num: 25, fps_den: 0 }),
      clip('c', 't2', { sync_offset_s: 3, duration_s: 4, fps_num: 30000, fps_den: 1001 }),
    ],
  );
  it.each([
    [0, { t1: 'a' }],
    [3, { t1: 'a', t2: 'c' }],
    [6, { t1: 'a', t2: 'c' }], // overlapping clips: the first in view order
    [7, { t1: 'a' }], // c ends at 7: not under the playhead
    [10, { t1: 'b' }],
    [15, {}],
  ])('at %s s: %o', (at, expected) => {
    const got = Object.fromEntries([...clipsUnderPlayhead(v, at)].map(([t, c]) => [t, c.id]));
    expect(got).toEqual(expected);
  });

  it.each([
    // selected → the clip that plays where a failed, a synced and a new clip overlap
    [null, 's'],
    ['f', 'f'],
    ['u', 'u'],
    ['elsewhere', 's'],
  ])('overlapping clips with %s selected: %s plays, the one drawn on top', (selected, expected) => {
    const over = view(
      [track('t1')],
      [
        clip('f', 't1', { sync_status: 'failed', sync_offset_s: 0, duration_s: 10 }),
        clip('s', 't1', { sync_status: 'synced', sync_offset_s: 0, duration_s: 10 }),
        clip('u', 't1', { sync_offset_s: 0, duration_s: 10 }),
      ],
    );
    expect(clipsUnderPlayhead(over, 2, selected).get('t1')?.id).toBe(expected);
  });

  it('the timecode runs at the first complete frame rate, else 30', () => {
    expect(timecodeRate(v.clips)).toBeCloseTo(29.97, 2);
    expect(timecodeRate(v.clips.slice(0, 2))).toBe(30);
  });

  it.each([
    [1, 0.016, 10, 1.016, false],
    [9.99, 0.05, 10, 10, true],
    [12, 0.016, 10, 10, true], // beyond the end after a removal
    [0, 0.016, 0, 0, true], // no clips
  ])('the clock from %s by %s s in %s s goes to %s (ended %s)', (from, dt, duration, to, ended) => {
    const step = advancePlayhead(from, dt, duration);
    expect(step.playhead).toBeCloseTo(to, 9);
    expect(step.ended).toBe(ended);
  });
});

describe('PlayerPanel', () => {
  afterEach(cleanup);

  it('names the clip under the playhead per track with its state, and counts 30 fps without rates', () => {
    appStore.setState({
      playhead: 10.5,
      view: view(
        [track('t1', { name: 'Cam' }), track('t2', { name: 'Rec', muted: true }), track('t3', { name: 'Wide' })],
        [
          clip('a', 't1', {
            display_name: 'A.mov',
            sync_offset_s: 10,
            duration_s: 5,
            sync_status: 'by_clock',
            fps_num: null,
          }),
          clip('b', 't2', {
            display_name: 'B.wav',
            sync_offset_s: 0,
            duration_s: 20,
            sync_status: 'failed',
            fps_num: null,
          }),
        ],
      ),
    });
    render(
      <RadixTooltip.Provider>
        <PlayerPanel browserNote />
      </RadixTooltip.Provider>,
    );
    expect(screen.getByTestId('timecode').textContent).toBe('00:00:10:15');
    const lines = screen.getAllByTestId('player-track').map((l) => [...l.children].map((c) => c.textContent));
    expect(lines).toEqual([
      ['Cam', 'A.mov', 'by clock ±1 s'],
      ['Rec', 'B.wav', 'not synced', 'muted'],
      ['Wide', '—'],
    ]);
    const slider = screen.getByRole('slider', { name: 'Position' }) as HTMLInputElement;
    expect([slider.max, slider.value]).toEqual(['20', '10.5']);
    expect(screen.getByText('Media does not play in browser preview mode.')).toBeTruthy();
  });
});
