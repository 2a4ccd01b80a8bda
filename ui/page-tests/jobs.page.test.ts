// A sync as the page follows it from Ctrl+R, over a stand-in for the shell's bridge whose events
// go through the page's real event queue: the job is the page's from the start command's answer,
// before its first event (which comes late on a busy machine), so Ctrl+. cancels it and a second
// Ctrl+R asks for nothing; the answer may also come after the job's own events, even its end.
import { join } from 'node:path';
import { afterAll, beforeAll, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import type { JobDoneEvent, JobProgressEvent } from '../client/contract';
import { clip, track, view } from '../stores/test-fixtures';
import {
  addStandIn,
  artifactDir,
  emitTo,
  projectAnswers,
  sentArgs,
  startRig,
  waitSent,
  type PageRig,
  type StandInWindow,
} from './browser';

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

/** Holds the answers of sync_start until the test calls `answerStart`. */
function holdStarts() {
  const held: (() => void)[] = [];
  const w = window as unknown as StandInWindow & { answerStart?: () => void };
  w.standIn.handle('sync_start', () => new Promise((resolve) => held.push(() => resolve('s1'))));
  w.answerStart = () => held.splice(0).forEach((answer) => answer());
}

/** The page over a bridge whose sync_start answers "s1", at once or, when `hold` is set, when the test says so. */
async function open(hold: boolean) {
  const page = await rig.context.newPage();
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.addInitScript(() => localStorage.clear());
  await addStandIn(page, {
    answers: { ...projectAnswers(ready), sync_start: 's1', job_cancel: true },
  });
  if (hold) await page.addInitScript(holdStarts);
  await page.goto(rig.url);
  await page.getByTestId('phase-now').getByText('Ready · tracks: 2').waitFor();
  return { page, errors };
}

const answerStart = (page: Page) =>
  page.evaluate(() => (window as unknown as StandInWindow & { answerStart: () => void }).answerStart());
/** The project from now on is the one the sync leaves. */
const endProject = (page: Page) =>
  page.evaluate((v) => (window as unknown as StandInWindow).standIn.setProject(v), synced);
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
  await waitSent(page, 'job_cancel');
  expect(await sentArgs(page, 'sync_start')).toHaveLength(1);
  expect(await sentArgs(page, 'job_cancel')).toEqual([{ jobId: 's1' }]);

  // The job's first event comes after the cancel, then its end.
  await emitTo(page, 'job:progress', progress(0.2));
  await emitTo(page, 'job:done', done(true));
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
  await waitSent(page, 'sync_start');
  expect(await sentArgs(page, 'job_cancel')).toEqual([]);
  await answerStart(page);
  await waitSent(page, 'job_cancel');
  expect(await sentArgs(page, 'job_cancel')).toEqual([{ jobId: 's1' }]);
  expect(await sentArgs(page, 'sync_start')).toHaveLength(1);
  expect(errors).toEqual([]);
  await page.close();
});

it('leaves a sync ended before its start answered ended, on the step its end chose', async () => {
  const { page, errors } = await open(true);
  await page.keyboard.press('Control+r');
  await waitSent(page, 'sync_start');
  await emitTo(page, 'job:progress', progress(1));
  await endProject(page);
  await emitTo(page, 'job:done', done(false));
  await page.getByText('All clips synced · 2/2').waitFor();
  await answerStart(page);
  // The late answer brings back neither the running step nor the sync step.
  await page.getByTestId('export-panel').waitFor();
  await syncStep(page).getByText('Synchronize again').waitFor();
  await syncStep(page).getByText('Ctrl+R').waitFor();
  await page.screenshot({ path: join(artifactDir(), 'sync-ended-before-its-answer.png') });
  await expect(page.getByTestId('export-panel').count()).resolves.toBe(1);
  expect(errors).toEqual([]);
  await page.close();
});
