// A sync as the page follows it from Ctrl+R, over a stand-in for the shell's bridge whose events
// go through the page's real event queue: the job is the page's from the start command's answer,
// before its first event (which comes late on a busy machine), so Ctrl+. cancels it and a second
// Ctrl+R asks for nothing; the answer may also come after the job's own events, even its end.
import { join } from 'node:path';
import { afterAll, beforeAll, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import type { JobDoneEvent, JobProgressEvent, ProjectView } from '../client/contract';
import { clip, track, view } from '../stores/test-fixtures';
import { artifactDir, startRig, type PageRig } from './browser';

let rig: PageRig;
beforeAll(async () => {
  rig = await startRig();
});
afterAll(async () => {
  await rig?.close();
});

const tracks = [track('cam', { name: 'CAM' }), track('rec', { name: 'REC', kind: 'audio', sort_order: 1 })];
const ready = view(tracks, [clip('c1', 'cam', { prepared: true }), clip('r1', 'rec', { prepared: true })]);
const synced = view(
  tracks,
  ready.clips.map((c, i) => ({ ...c, sync_status: 'synced' as const, sync_offset_s: i * 2, sync_group_id: 'g' })),
);

interface Bridge {
  /** Every command the page sent, with its arguments. */
  calls: [string, unknown][];
  /** Answers the held sync_start calls with their job id. */
  answerStart(): void;
  /** The project from now on is the one the sync leaves. */
  endProject(): void;
  emit(name: string, payload: unknown): void;
}

/**
 * The bridge: sync_start answers "s1" at once, or when the test says so when `hold` is set;
 * project_get answers `start` until `endProject`, then `end`.
 */
function installBridge({ start, end, hold }: { start: ProjectView; end: ProjectView; hold: boolean }) {
  localStorage.clear();
  const listeners = new Map<string, ((payload: unknown, meta: { emittedAt: number }) => void)[]>();
  let current = start;
  const calls: [string, unknown][] = [];
  const held: (() => void)[] = [];
  const bridge: Bridge = {
    calls,
    answerStart: () => held.splice(0).forEach((answer) => answer()),
    endProject: () => (current = end),
    emit: (name, payload) =>
      (listeners.get(name) ?? []).forEach((callback) => callback(payload, { emittedAt: Date.now() })),
  };
  Object.assign(window, { bridge });
  (window as unknown as { __QUILLET__: unknown }).__QUILLET__ = {
    platform: 'linux',
    version: '1.1.6',
    invoke: async (name: string, args: unknown) => {
      calls.push([name, args]);
      if (name === 'project_new' || name === 'project_get') return current;
      if (name === 'clip_peaks') return [];
      if (name === 'sync_start') return hold ? new Promise((resolve) => held.push(() => resolve('s1'))) : 's1';
      if (name === 'job_cancel') return true;
      if (name === 'export_history') return [];
      if (name === 'exports_dir') return '/home/editor/Videos/Quillet/Exports';
      if (name === 'plugin:app|version') return '1.1.6';
      throw `${name} is not available here`;
    },
    listen: (name: string, callback: (payload: unknown, meta: { emittedAt: number }) => void) => {
      listeners.set(name, [...(listeners.get(name) ?? []), callback]);
      return () => undefined;
    },
    mediaUrl: (path: string) => `http://127.0.0.1:9/${encodeURIComponent(path)}`,
    quit: () => undefined,
  };
}

async function open(hold: boolean) {
  const page = await rig.context.newPage();
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.addInitScript(installBridge, { start: ready, end: synced, hold });
  await page.goto(rig.url);
  await page.getByTestId('phase-now').getByText('Ready · tracks: 2').waitFor();
  return { page, errors };
}

const tell = (page: Page, what: 'answerStart' | 'endProject') =>
  page.evaluate((w) => (window as unknown as { bridge: Bridge }).bridge[w](), what);
const called = async (page: Page, name: string) =>
  (await page.evaluate(() => (window as unknown as { bridge: Bridge }).bridge.calls))
    .filter(([n]) => n === name)
    .map(([, args]) => args);
/** Waits until the page has sent the command. */
const sent = (page: Page, name: string) =>
  page.waitForFunction((n) => (window as unknown as { bridge: Bridge }).bridge.calls.some(([c]) => c === n), name);
const emit = (page: Page, name: string, payload: JobProgressEvent | JobDoneEvent) =>
  page.evaluate(([n, p]) => (window as unknown as { bridge: Bridge }).bridge.emit(n, p), [name, payload] as const);
const progress = (pct: number): JobProgressEvent => ({
  job_id: 's1',
  kind: 'sync',
  phase: 'sync',
  pct,
  message: 'prog.compare',
  vars: { done: 1, total: 2 },
});
const done = (cancelled: boolean): JobDoneEvent => ({
  job_id: 's1',
  kind: 'sync',
  ok: !cancelled,
  error: null,
  cancelled,
});
const syncStep = (page: Page) => page.getByRole('group', { name: 'Steps' }).getByRole('button').nth(1);

it('shows a sync running from its start, so Ctrl+. cancels it before its first event and Ctrl+R asks nothing', async () => {
  const { page, errors } = await open(false);
  await page.keyboard.press('Control+r');
  // No event of the job yet: the answer alone shows it running, with its Cancel chip, no key.
  await syncStep(page).getByText('Synchronizing…').waitFor();
  await expect(syncStep(page).locator('.kbd').count()).resolves.toBe(0);
  await page.screenshot({ path: join(artifactDir(), 'sync-started-before-its-events.png') });

  await page.keyboard.press('Control+r');
  await page.keyboard.press('Control+.');
  await sent(page, 'job_cancel');
  expect(await called(page, 'sync_start')).toHaveLength(1);
  expect(await called(page, 'job_cancel')).toEqual([{ jobId: 's1' }]);

  // The job's first event comes after the cancel, then its end.
  await emit(page, 'job:progress', progress(0.2));
  await emit(page, 'job:done', done(true));
  await page.getByText('Task cancelled').waitFor();
  await syncStep(page).getByText('Ctrl+R').waitFor();
  await expect(page.getByText('Another task is still running').count()).resolves.toBe(0);
  expect(errors).toEqual([]);
  await page.close();
});

it("cancels the sync it is starting when Ctrl+. comes before the start's answer", async () => {
  const { page, errors } = await open(true);
  await page.keyboard.press('Control+r');
  await page.keyboard.press('Control+.');
  // A second Ctrl+R while the first is unanswered asks for nothing.
  await page.keyboard.press('Control+r');
  await sent(page, 'sync_start');
  expect(await called(page, 'job_cancel')).toEqual([]);
  await tell(page, 'answerStart');
  await sent(page, 'job_cancel');
  expect(await called(page, 'job_cancel')).toEqual([{ jobId: 's1' }]);
  expect(await called(page, 'sync_start')).toHaveLength(1);
  expect(errors).toEqual([]);
  await page.close();
});

it('leaves a sync ended before its start answered ended, on the step its end chose', async () => {
  const { page, errors } = await open(true);
  await page.keyboard.press('Control+r');
  await sent(page, 'sync_start');
  await emit(page, 'job:progress', progress(1));
  await tell(page, 'endProject');
  await emit(page, 'job:done', done(false));
  await page.getByText('All clips synced · 2/2').waitFor();
  await tell(page, 'answerStart');
  // The late answer brings back neither the running step nor the sync step.
  await page.getByTestId('export-panel').waitFor();
  await syncStep(page).getByText('Synchronize again').waitFor();
  await syncStep(page).getByText('Ctrl+R').waitFor();
  await page.screenshot({ path: join(artifactDir(), 'sync-ended-before-its-answer.png') });
  await expect(page.getByTestId('export-panel').count()).resolves.toBe(1);
  expect(errors).toEqual([]);
  await page.close();
});
