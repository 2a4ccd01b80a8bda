import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, render, screen, within } from '@testing-library/react';
import * as RadixTooltip from '@radix-ui/react-tooltip';
import type { JobKind, ProjectView } from '../client/contract';
import { appStore, type JobRecord } from '../stores/app';
import { settingsStore } from '../stores/settings';
import { clip, fakeClient, track, view } from '../stores/test-fixtures';
import { handleShortcut } from './shortcuts';
import { StepsBar } from './StepsBar';

const client = fakeClient();
vi.mock('../client/backend', async (importOriginal) => {
  const real = await importOriginal<typeof import('../client/backend')>();
  return { ...real, getBackend: async () => client };
});

const initial = appStore.getState();
const ready = view([track('a'), track('b')], [clip('x', 'a'), clip('y', 'b')]);
const synced = view(
  [track('a'), track('b')],
  [
    clip('x', 'a', { sync_status: 'synced', sync_offset_s: 0 }),
    clip('y', 'b', { sync_status: 'synced', sync_offset_s: 1 }),
  ],
);
const oneTrack = view([track('a')], [clip('x', 'a')]);
const running = (kind: JobKind): JobRecord => ({ id: 'j', kind, phase: kind, pct: 0.7, message: '', vars: null });

beforeEach(() => {
  appStore.setState({ ...initial }, true);
  settingsStore.setState({ open: false, lang: 'en' });
  for (const m of Object.values(client)) m.mockClear();
});
afterEach(cleanup);

const bar = () =>
  render(
    <RadixTooltip.Provider>
      <StepsBar />
    </RadixTooltip.Provider>,
  );

/** The sync step as the user sees it: pressable, and showing its key hint. */
function syncStep() {
  const button = within(screen.getByRole('group')).getAllByRole('button')[1];
  return { enabled: !button.hasAttribute('disabled'), hint: button.querySelector('.kbd') !== null };
}

/** Ctrl+R as the window's listener hands it on; whether it asked the core for a sync. */
async function ctrlR(): Promise<boolean> {
  client.syncStart.mockClear();
  await act(async () => {
    handleShortcut(new KeyboardEvent('keydown', { key: 'r', ctrlKey: true, cancelable: true }), appStore.getState());
  });
  return client.syncStart.mock.calls.length > 0;
}

describe('the sync step and Ctrl+R', () => {
  // The key hint is what tells the user (and the window test) that Ctrl+R works now; a running
  // sync's step stays pressable, since a click cancels it, but shows no hint.
  it.each([
    // view, job, step pressable, hint shown, Ctrl+R starts a sync
    ['ready to sync', ready, null, true, true, true],
    ['synced, to sync again', synced, null, true, true, true],
    ['a sync running', synced, running('sync'), true, false, false],
    ['an analysis running', ready, running('prepare'), false, false, false],
    ['an export running', synced, running('export'), false, false, false],
    ['one track', oneTrack, null, false, false, false],
    // FFmpeg's download locks no step, and the core syncs beside it: the key does as the step.
    ['FFmpeg downloading', ready, running('ffmpeg'), true, true, true],
    ['FFmpeg downloading, synced', synced, running('ffmpeg'), true, true, true],
  ] as const)('%s', async (_label, v, job, enabled, hint, starts) => {
    appStore.setState({ view: v, job });
    bar();
    expect(syncStep()).toEqual({ enabled, hint });
    expect(await ctrlR()).toBe(starts);
  });

  it("keeps a finished sync's step running until its re-read lands, then offers Ctrl+R again", async () => {
    let land: (v: ProjectView) => void = () => {};
    client.projectGet.mockImplementation(() => new Promise((resolve) => (land = resolve)));
    appStore.setState({ view: synced });
    bar();
    const id = 'sync-1';
    act(() =>
      appStore.getState().onCoreEvents([
        { name: 'job:progress', payload: { job_id: id, kind: 'sync', phase: 'sync', pct: 1, message: '', vars: null } },
        { name: 'job:done', payload: { job_id: id, kind: 'sync', ok: true, error: null, cancelled: false } },
      ]),
    );
    // The core has ended the sync, the page still shows it: a key pressed now starts nothing.
    expect(syncStep()).toEqual({ enabled: true, hint: false });
    expect(await ctrlR()).toBe(false);

    await act(async () => land(synced));
    expect(syncStep()).toEqual({ enabled: true, hint: true });
    expect(await ctrlR()).toBe(true);
  });
});

describe('the export step and Ctrl+E', () => {
  // The step's click opens the panel, or closes it when open; its hint shows only while Ctrl+E
  // does the same. In the open panel the key is the panel's Export button, so the step has none.
  it.each([
    // store's step, hint on the export step, Ctrl+E: opens the step or starts the export
    ['sync', true, 'opens'],
    ['export', false, 'exports'],
  ] as const)('with the step at %s', async (step, hint, key) => {
    appStore.setState({ view: synced, step });
    bar();
    const button = within(screen.getByRole('group')).getAllByRole('button')[2];
    expect(button.querySelector('.kbd') !== null).toBe(hint);
    await act(async () => {
      handleShortcut(new KeyboardEvent('keydown', { key: 'e', ctrlKey: true, cancelable: true }), appStore.getState());
    });
    expect(appStore.getState().step).toBe('export');
    expect(client.exportStart.mock.calls.length > 0).toBe(key === 'exports');
  });
});
