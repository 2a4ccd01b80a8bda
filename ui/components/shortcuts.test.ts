import { describe, expect, it, vi } from 'vitest';
import type { AppState } from '../stores/app';
import { defaultExportChoice } from '../stores/export-choice';
import { clip, ffmpegFound, track, view } from '../stores/test-fixtures';
import { handleShortcut } from './shortcuts';

function state(over: Partial<AppState>): AppState {
  return {
    view: null,
    job: null,
    step: 'sync',
    exportChoice: defaultExportChoice,
    ffmpeg: null,
    sync: vi.fn(async () => {}),
    cancelJob: vi.fn(async () => {}),
    pickMedia: vi.fn(async () => {}),
    setStep: vi.fn(),
    exportChosen: vi.fn(async () => {}),
    ...over,
  } as unknown as AppState;
}
function press(key: string, s: AppState, mods: KeyboardEventInit = { ctrlKey: true }) {
  const event = new KeyboardEvent('keydown', { key, cancelable: true, ...mods });
  handleShortcut(event, s);
  return event.defaultPrevented;
}

const ready = view([track('a'), track('b')], [clip('x', 'a'), clip('y', 'b', { has_audio: false, prepared: false })]);
const synced = view(
  [track('a'), track('b')],
  [clip('x', 'a', { sync_status: 'synced', sync_offset_s: 0 }), clip('y', 'b')],
);
const byClock = view(
  [track('a'), track('b')],
  [clip('x', 'a', { sync_status: 'by_clock', sync_offset_s: 0 }), clip('y', 'b')],
);
const videoFiles = { ...defaultExportChoice, format: 'video_files' as const };
const job = { id: 'j', kind: 'prepare', phase: 'prepare', pct: 0, message: '', vars: null };

describe('window shortcuts', () => {
  it.each([
    // key, state, runs which action (or none)
    ['r', { view: ready }, 'sync'],
    ['r', { view: view([track('a')], [clip('x', 'a')]) }, null], // one track
    ['r', { view: view([track('a'), track('b')], []) }, null], // two tracks but no clips: the step is locked
    ['r', { view: view([track('a'), track('b')], [clip('x', 'a', { prepared: false })]) }, null], // not analysed
    ['r', { view: ready, job }, null],
    ['r', { view: null }, null],
    ['.', { view: ready }, 'cancelJob'],
    ['f', { view: ready, job }, 'pickMedia'], // also while a job runs
    ['e', { view: synced }, 'setStep'],
    ['e', { view: byClock }, null], // placed by clock alone does not count
    ['e', { view: synced, job }, null],
    ['e', { view: ready }, null],
    // In the open export panel the key is its Export button: it starts the chosen export where the
    // button could, clips placed by their clock alone included.
    ['e', { view: synced, step: 'export' }, 'exportChosen'],
    ['e', { view: byClock, step: 'export' }, 'exportChosen'],
    ['e', { view: synced, step: 'export', job }, null],
    ['e', { view: synced, step: 'export', exportChoice: videoFiles }, null], // FFmpeg not found yet
    ['e', { view: synced, step: 'export', exportChoice: videoFiles, ffmpeg: ffmpegFound }, 'exportChosen'],
    ['e', { view: view([track('a')], []), step: 'export' }, null], // no clips to export
  ])('Ctrl+%s', (key, over, action) => {
    const s = state(over as Partial<AppState>);
    expect(press(key, s)).toBe(true); // the default action is suppressed whatever happens
    const ran = (['sync', 'cancelJob', 'pickMedia', 'setStep', 'exportChosen'] as const).filter(
      (a) => (s[a] as ReturnType<typeof vi.fn>).mock.calls.length > 0,
    );
    expect(ran).toEqual(action ? [action] : []);
    if (action === 'setStep') expect(s.setStep).toHaveBeenCalledWith('export');
  });

  it("works with ⌘ too, and ignores other keys, Shift's capitals and keys without a modifier", () => {
    const s = state({ view: ready });
    expect(press('r', s, { metaKey: true })).toBe(true);
    expect(s.sync).toHaveBeenCalledTimes(1);
    expect(press('R', s, { ctrlKey: true, shiftKey: true })).toBe(false);
    expect(press('r', s, {})).toBe(false);
    expect(press('x', s)).toBe(false);
    expect(s.sync).toHaveBeenCalledTimes(1);
  });
});
