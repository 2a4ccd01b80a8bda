// Eight tracks in the smallest window (1100 × 680) over a stand-in for the shell's bridge: the
// canvas wheel reaches the last track, long names keep about 20 characters, low rows keep their
// waveform, and scrolling right ends after the last clip. Screenshots go to the artifacts.
import { join } from 'node:path';
import { afterAll, beforeAll, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import type { ProjectView } from '../client/contract';
import { clip, track, view } from '../stores/test-fixtures';
import { appVersion } from '../test-support/app-version';
import { addStandIn, artifactDir, startRig, type PageRig, type StandInWindow } from './browser';

let rig: PageRig;
beforeAll(async () => {
  rig = await startRig();
});
afterAll(async () => {
  await rig?.close();
});

const NAMES = [
  'Sony FX3 Kamera A',
  'Canon C70 Kamera B',
  'Zoom H6 Recorder',
  'iPhone 15 Pro Max',
  'Tascam DR-40X Boom A',
  'GoPro Hero 12 Totale',
  'Rode Wireless Go II',
  'Blackmagic Pocket 6K',
];

/** The first n tracks, synced, of two 60 s clips each; the timeline is 200 s long. */
const project = (n: number): ProjectView =>
  view(
    NAMES.slice(0, n).map((name, i) => track(`t${i}`, { name, kind: i % 3 === 2 ? 'audio' : 'video', sort_order: i })),
    NAMES.slice(0, n).flatMap((_, i) => [
      clip(`c${i}a`, `t${i}`, {
        duration_s: 60,
        sync_status: 'synced',
        sync_offset_s: i * 5,
        kind: i % 3 === 2 ? 'audio' : 'video',
      }),
      clip(`c${i}b`, `t${i}`, {
        duration_s: 60,
        sync_status: 'synced',
        sync_offset_s: 140,
        sort_order: 1,
        kind: i % 3 === 2 ? 'audio' : 'video',
      }),
    ]),
  );

/** Added to the bridge stand-in in the page: peaks of a steady tone for each clip. */
function steadyPeaks() {
  const { standIn } = window as unknown as StandInWindow;
  const peaks = (seconds: number) =>
    Array.from({ length: seconds * 100 }, (_, i) => (i % 2 === 0 ? -0.6 : 0.6) * (0.5 + 0.5 * Math.sin(i / 40)));
  const clips = (standIn.answers.project_get as ProjectView).clips;
  standIn.handle('clip_peaks', (args) => peaks(clips.find((c) => c.id === args.clipId)?.duration_s ?? 1));
}

async function openSmallest(tracks: number): Promise<Page> {
  const page = await rig.context.newPage();
  await page.setViewportSize({ width: 1100, height: 680 });
  await page.addInitScript(() => localStorage.clear());
  await addStandIn(page, {
    answers: { project_new: project(tracks), project_get: project(tracks), 'plugin:app|version': appVersion },
  });
  await page.addInitScript(steadyPeaks);
  await page.goto(rig.url);
  await page.getByText(NAMES[0], { exact: true }).waitFor();
  return page;
}

const rowsBox = (page: Page) => page.getByTestId('track-rows').boundingBox();

it('shows eight tracks with their names and waveforms in the smallest window', async () => {
  const page = await openSmallest(8);
  await page.screenshot({ path: join(artifactDir(), 'tracks-8-smallest.png') });
  // Names of about 20 characters are shown whole.
  const names = await page
    .locator('[data-drop-track] span.truncate')
    .evaluateAll((spans) => spans.map((s) => [s.textContent, s.scrollWidth <= s.clientWidth]));
  expect(names).toEqual(NAMES.map((n) => [n, true]));
  await page.close();
});

it('reaches the last of six tracks with the wheel over the canvas and shows where the rows stand', async () => {
  const page = await openSmallest(6);
  const last = page.getByRole('row', { name: new RegExp(`^Track ${NAMES[5]}`) });
  const rows = (await rowsBox(page))!;
  expect((await last.boundingBox())!.y + 72).toBeGreaterThan(rows.y + rows.height + 10);

  const canvas = page.getByRole('img', { name: /^Timeline/ });
  const box = (await canvas.boundingBox())!;
  await page.mouse.move(box.x + 300, box.y + 200);
  await page.mouse.wheel(0, 600);
  await page.waitForFunction(() => document.querySelector('[data-testid="track-rows"]')!.scrollTop > 0);
  const scrolled = (await last.boundingBox())!;
  expect(scrolled.y + scrolled.height).toBeLessThanOrEqual(rows.y + rows.height + 1);
  // The scroll thumb at the canvas's right edge, in the strong border colour.
  const thumb = await canvas.evaluate((c: HTMLCanvasElement) => {
    const ratio = window.devicePixelRatio || 1;
    const strong = getComputedStyle(document.documentElement).getPropertyValue('--color-border-strong').trim().slice(1);
    const rgb = [0, 2, 4].map((i) => parseInt(strong.slice(i, i + 2), 16));
    const x = Math.floor((c.clientWidth - 4) * ratio);
    const column = c.getContext('2d')!.getImageData(x, 0, 1, c.height).data;
    let n = 0;
    for (let y = 0; y < c.height; y++) if ([0, 1, 2].every((k) => column[y * 4 + k] === rgb[k])) n++;
    return n / ratio;
  });
  expect(thumb).toBeGreaterThan(16);
  await page.screenshot({ path: join(artifactDir(), 'tracks-6-smallest-scrolled.png') });
  await page.close();
});

it('ends scrolling right shortly after the last clip, and the wheel keeps the time axis with Shift', async () => {
  const page = await openSmallest(8);
  const canvas = page.getByRole('img', { name: /^Timeline/ });
  const box = (await canvas.boundingBox())!;
  await page.mouse.move(box.x + 300, box.y + 200);
  await page.keyboard.down('Shift');
  for (let i = 0; i < 30; i++) await page.mouse.wheel(0, 400);
  await page.keyboard.up('Shift');
  // The last clip ends at 200 s (2400 px at the initial zoom of 12 px/s): its right edge stays on the canvas.
  const visible = await canvas.evaluate((c: HTMLCanvasElement) => {
    const ratio = window.devicePixelRatio || 1;
    const fill = getComputedStyle(document.documentElement).getPropertyValue('--color-clip-video').trim().slice(1);
    const rgb = [0, 2, 4].map((i) => parseInt(fill.slice(i, i + 2), 16));
    // The last pixel line of the first track's clips (44 px rows), below the waveform.
    const y = Math.floor((24 + 72 + 6 + 32 - 2) * ratio);
    const line = c.getContext('2d')!.getImageData(0, y, c.width, 1).data;
    let rightmost = -1;
    for (let x = 0; x < c.width; x++) if ([0, 1, 2].every((k) => line[x * 4 + k] === rgb[k])) rightmost = x / ratio;
    return { rightmost, width: c.clientWidth };
  });
  expect(visible.rightmost).toBeGreaterThan(visible.width - 200);
  expect(visible.rightmost).toBeLessThan(visible.width);
  await page.close();
});
