// Progress as the page shows it over a stand-in for the shell's bridge whose events the test
// sends one by one: the phase line from a folder's drop through its import to its analysis, and
// the sync step's and the status bar's percentage through the comparison and the drift
// correction. Every state the page commits is recorded, so a state shown for one frame counts.
import { join } from 'node:path';
import { afterAll, beforeAll, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import type { JobProgressEvent, ProjectView } from '../client/contract';
import { clip, track, view } from '../stores/test-fixtures';
import { addStandIn, artifactDir, emitTo, projectAnswers, startRig, type PageRig, type StandInWindow } from './browser';

let rig: PageRig;
beforeAll(async () => {
  rig = await startRig();
});
afterAll(async () => {
  await rig?.close();
});

const tracks = [track('cam', { name: 'CAM' }), track('rec', { name: 'REC', kind: 'audio', sort_order: 1 })];
const added = (prepared: boolean) =>
  view(
    tracks,
    [
      clip('c1', 'cam', { prepared }),
      clip('c2', 'cam', { prepared, sort_order: 1 }),
      clip('r1', 'rec', { prepared, kind: 'audio', duration_s: 60 }),
    ],
    { drift_correction: true },
  );
const synced = view(
  tracks,
  added(true).clips.map((c, i) => ({
    ...c,
    sync_status: 'synced' as const,
    sync_offset_s: i * 12,
    sync_group_id: 'g',
  })),
  { drift_correction: true },
);

/**
 * What the test adds to the bridge stand-in: media_add waits for `answerAdd`, which makes its
 * answer the project. Every text the phase line, the sync step and the status bar commit is kept.
 */
function holdAddAndWatch(answer: ProjectView) {
  const w = window as unknown as StandInWindow & { shown: string[]; answerAdd: () => void };
  let answerAdd: () => void = () => undefined;
  w.standIn.handle(
    'media_add',
    () =>
      new Promise((resolve) => {
        answerAdd = () => {
          w.standIn.setProject(answer);
          resolve(answer);
        };
      }),
  );
  w.answerAdd = () => answerAdd();
  const shown: string[] = (w.shown = []);
  const note = () => {
    const now = document.querySelector('[data-testid="phase-now"]')?.textContent ?? '';
    const step = document.querySelectorAll('[role="group"] button')[1]?.textContent ?? '';
    const bar = document.querySelector('[role="progressbar"]')?.getAttribute('aria-valuenow') ?? '-';
    const line = `${now} | ${step} | ${bar}`;
    if (shown.at(-1) !== line) shown.push(line);
  };
  new MutationObserver(note).observe(document, {
    subtree: true,
    childList: true,
    characterData: true,
    attributes: true,
  });
}

const frames = (page: Page) =>
  page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
async function emit(page: Page, name: string, payload: unknown) {
  await emitTo(page, name, payload);
  await frames(page);
}
const progress = (job_id: string, kind: string, phase: string, pct: number, message: string, vars: object | null) =>
  ({ job_id, kind, phase, pct, message, vars }) as JobProgressEvent;
const shown = (page: Page) => page.evaluate(() => (window as unknown as { shown: string[] }).shown);

async function open(start: ProjectView, answer: ProjectView) {
  const page = await rig.context.newPage();
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.addInitScript(() => localStorage.clear());
  await addStandIn(page, {
    answers: {
      ...projectAnswers(start),
      'plugin:dialog|open': ['/media/shoot'],
      media_proxy_count: 0,
      sync_start: 's1',
    },
  });
  await page.addInitScript(holdAddAndWatch, answer);
  await page.goto(rig.url);
  return { page, errors };
}

it('shows an add from the drop through its import to its analysis, never the empty project again', async () => {
  const { page, errors } = await open(view([], [], { drift_correction: true }), {
    ...added(false),
    job: { job_id: 'p1', kind: 'prepare' as const },
  });
  await page.getByRole('button', { name: 'Source folder…' }).click();
  await page.getByTestId('phase-now').getByText('Adding media: reading the files…').waitFor();
  for (const [message, vars] of [
    ['prog.importFound', { n: 3 }],
    ['prog.importProbe', { done: 0, total: 3 }],
    ['prog.importProbe', { done: 2, total: 3 }],
    ['prog.importProbe', { done: 3, total: 3 }],
    ['prog.importDone', null],
  ] as const)
    await emit(page, 'job:progress', progress('i1', 'import', 'import', 0, message, vars));
  await page.evaluate(() => (window as unknown as { answerAdd: () => void }).answerAdd());
  await page.getByTestId('phase-now').getByText('Analyzing audio: 0/3').waitFor();
  for (const done of [1, 2, 3])
    await emit(
      page,
      'job:progress',
      progress('p1', 'prepare', 'prepare', done / 3, 'prog.analyzeFile', { done, total: 3, name: 'c1.mov' }),
    );
  await page.evaluate((v) => (window as unknown as StandInWindow).standIn.setProject(v), added(true));
  await emit(page, 'job:done', { job_id: 'p1', kind: 'prepare', ok: true, error: null, cancelled: false });
  await page.getByTestId('phase-now').getByText('Ready · tracks: 2 · clips analyzed: 3').waitFor();
  const add = (await shown(page)).map((l) => l.split(' | ')[0]);
  const from = add.indexOf('Adding media: reading the files…');
  expect(from).toBeGreaterThan(-1);
  // From the drop on, the line only moves forward.
  expect([...new Set(add.slice(from))]).toEqual([
    'Adding media: reading the files…',
    'Adding media: 3 files found…',
    'Adding media: files read 0/3',
    'Adding media: files read 2/3',
    'Adding media: files read 3/3',
    'Analyzing audio: 0/3',
    'Analyzing audio: 1/3 · c1.mov',
    'Analyzing audio: 2/3 · c1.mov',
    'Analyzing audio: 3/3 · c1.mov',
    'Ready · tracks: 2 · clips analyzed: 3',
  ]);

  expect(errors).toEqual([]);
  await page.close();
});

it("keeps a sync's percentage growing through the comparison and the drift correction", async () => {
  const { page, errors } = await open(added(true), added(true));
  await page.getByTestId('phase-now').getByText('Ready · tracks: 2 · clips analyzed: 3').waitFor();
  const before = (await shown(page)).length;
  await page.keyboard.press('Control+r');
  for (const e of [
    progress('s1', 'sync', 'load', 0, 'prog.loading', null),
    progress('s1', 'sync', 'sync', 0.5, 'prog.compare', { done: 3, total: 6 }),
    progress('s1', 'sync', 'sync', 1, 'prog.compare', { done: 6, total: 6 }),
    progress('s1', 'sync', 'drift', 0, 'prog.drift', { n: 1, total: 2, ppm: '+41', track: 'CAM' }),
    progress('s1', 'sync', 'drift', 0.5, 'prog.drift', { n: 2, total: 2, ppm: '+41', track: 'CAM' }),
  ])
    await emit(page, 'job:progress', e);
  await page.getByTestId('phase-now').getByText('Correcting drift: CAM (+41 ppm) · 2/2').waitFor();
  await page.screenshot({ path: join(artifactDir(), 'sync-drift-progress.png') });
  await emit(page, 'job:progress', progress('s1', 'sync', 'sync', 1, 'prog.synced', { n: 1 }));
  await page.evaluate((v) => (window as unknown as StandInWindow).standIn.setProject(v), synced);
  await emit(page, 'job:done', { job_id: 's1', kind: 'sync', ok: true, error: null, cancelled: false });
  await page.getByTestId('phase-now').getByText('All clips synced: 3').waitFor();
  // The step's and the status bar's percentages while the sync ran: never lower than before.
  const during = (await shown(page)).slice(before).filter((l) => l.split(' | ')[2] !== '-');
  const percents = during.map((l) => [Number(/(\d+)%/.exec(l.split(' | ')[1])?.[1]), Number(l.split(' | ')[2])]);
  expect(percents.length).toBeGreaterThan(4);
  for (const [step, bar] of percents) expect(step).toBe(bar);
  const steps = percents.map(([step]) => step);
  expect(steps).toEqual([...steps].sort((a, b) => a - b));
  // The drift correction has its own part of the bar, after the comparison's.
  const drift = during.filter((l) => l.startsWith('Correcting drift')).map((l) => Number(l.split(' | ')[2]));
  const compared = during.filter((l) => l.startsWith('Comparing clips')).map((l) => Number(l.split(' | ')[2]));
  expect(Math.min(...drift)).toBeGreaterThanOrEqual(Math.max(...compared));
  expect(Math.max(...drift)).toBeGreaterThan(Math.max(...compared));
  expect(Math.max(...drift)).toBeLessThan(100);
  expect(errors).toEqual([]);
  await page.close();
});

// What watches the window (the soak) marks its frames with the count of events the page applied:
// the count is told in the task that renders what those events changed, never before.
it('tells the count of events applied in the task that renders them', async () => {
  const { page, errors } = await open(added(false), added(false));
  await page.getByTestId('phase-now').waitFor();
  await page.evaluate(() => {
    const seen: [number, string][] = [];
    Object.assign(window, { seen });
    addEventListener('quillet:events-applied', (e) => {
      const n = (e as CustomEvent<number>).detail;
      // After the store's own render, before anything later: what the frame with this count shows.
      queueMicrotask(() => seen.push([n, document.querySelector('[data-testid="phase-now"]')?.textContent ?? '']));
    });
  });
  // Two events in one frame are one batch; the next frame's event another.
  await page.evaluate(
    ([a, b]) => {
      const { standIn } = window as unknown as StandInWindow;
      standIn.emit('job:progress', a);
      standIn.emit('job:progress', b);
    },
    [1, 2].map((done) =>
      progress('p1', 'prepare', 'prepare', done / 3, 'prog.analyzeFile', { done, total: 3, name: 'c1.mov' }),
    ),
  );
  await frames(page);
  await emit(
    page,
    'job:progress',
    progress('p1', 'prepare', 'prepare', 1, 'prog.analyzeFile', { done: 3, total: 3, name: 'r1.wav' }),
  );
  expect(await page.evaluate(() => (window as unknown as { seen: [number, string][] }).seen)).toEqual([
    [2, 'Analyzing audio: 2/3 · c1.mov'],
    [3, 'Analyzing audio: 3/3 · r1.wav'],
  ]);
  expect(errors).toEqual([]);
  await page.close();
});
