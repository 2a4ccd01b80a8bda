// The timeline in headless Chromium against the browser preview back end: keys, the rename field
// and the row menu, Ctrl+wheel zoom, and the canvas itself read back pixel by pixel.
import { join } from 'node:path';
import { afterAll, beforeAll, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { artifactDir, openPage, startRig, type PageRig } from './browser';

let rig: PageRig;
beforeAll(async () => {
  rig = await startRig();
});
afterAll(async () => {
  await rig?.close();
});

/** Two demo sources, analysed. */
async function loadProject(page: Page) {
  await page.getByRole('button', { name: 'Source folder…' }).click();
  await page.getByText('Zoom H6').first().waitFor();
  await page.keyboard.press('Control+f');
  await page.getByText('Камера A').first().waitFor();
  await page.getByText('Ready · tracks: 2 · clips analyzed: 3').waitFor();
}

const canvas = (page: Page) => page.getByRole('img', { name: /^Timeline/ });

async function canvasBox(page: Page) {
  const box = await canvas(page).boundingBox();
  if (!box) throw new Error('no canvas');
  return box;
}

/** Waits until the canvas pixel at CSS (x, y) has the colour of the given custom property. */
async function waitForPixelOf(page: Page, x: number, y: number, property: string) {
  await page.waitForFunction(
    ({ x, y, property }) => {
      const c = document.querySelector('canvas[role="img"]') as HTMLCanvasElement;
      const ratio = window.devicePixelRatio || 1;
      const [r, g, b] = c.getContext('2d')!.getImageData(Math.floor(x * ratio), Math.floor(y * ratio), 1, 1).data;
      const hex = getComputedStyle(document.documentElement).getPropertyValue(property).trim().slice(1);
      return [0, 2, 4].every((i, k) => parseInt(hex.slice(i, i + 2), 16) === [r, g, b][k]);
    },
    { x, y, property },
    { timeout: 15000 },
  );
}

/** Moves the playhead by a press on the ruler at canvas x. */
async function pressRuler(page: Page, x: number) {
  const box = await canvasBox(page);
  await page.mouse.click(box.x + x, box.y + 10);
}

const selectedClip = (page: Page) =>
  page.locator('[role="listbox"][aria-label="Clips"] [aria-selected="true"]').textContent();
const zoomValue = (page: Page) => page.getByRole('slider', { name: 'Zoom' }).inputValue();
const blur = (page: Page) => page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());

it('draws the playhead in the skin colour, follows Ctrl+wheel, plays on a double click and asks before removing a clip', async () => {
  const { page, errors } = await openPage(rig, () => localStorage.clear());
  await loadProject(page);
  await page.keyboard.press('Control+r');
  await page.getByText('Synced: 3 of 3', { exact: false }).or(page.getByText('All clips synced: 3')).first().waitFor();
  await pressRuler(page, 300);
  await waitForPixelOf(page, 300, 200, '--color-playhead');

  // Zooming in around the pointer keeps the time under it, so the playhead stays at x 300.
  const before = await zoomValue(page);
  const box = await canvasBox(page);
  await page.mouse.move(box.x + 300, box.y + 200);
  await page.keyboard.down('Control');
  await page.mouse.wheel(0, -100);
  await page.mouse.wheel(0, -100);
  await page.keyboard.up('Control');
  await page.waitForFunction(
    (v) => (document.querySelector('input[aria-label="Zoom"]') as HTMLInputElement).value !== v,
    before,
  );
  await waitForPixelOf(page, 300, 200, '--color-playhead');
  expect(Number(await zoomValue(page))).toBeGreaterThan(Number(before));

  await page.getByRole('button', { name: 'Fit the whole timeline' }).click();
  await page.mouse.click(box.x + 200, box.y + 96 + 30);
  await page.keyboard.press('p');
  await page.getByRole('region', { name: 'Player' }).waitFor();
  await page.screenshot({ path: join(artifactDir(), 'timeline.png') });

  // A double click plays from the clip's start; a press on the ruler stops and moves the playhead.
  await page.mouse.dblclick(box.x + 200, box.y + 96 + 30);
  await page.getByRole('button', { name: 'Pause', exact: true }).waitFor();
  await pressRuler(page, 120);
  await page.getByRole('button', { name: 'Play', exact: true }).waitFor();
  await waitForPixelOf(page, 120, 200, '--color-playhead');

  // Right click: nothing over empty space; over a clip, it is selected and its removal asked.
  const question = page.getByRole('alertdialog');
  await page.mouse.click(box.x + 400, box.y + 60, { button: 'right' });
  expect(await question.count()).toBe(0);
  await page.keyboard.press('Escape');
  await page.mouse.click(box.x + 200, box.y + 96 + 72 + 30, { button: 'right' });
  await question.waitFor();
  expect(await question.textContent()).toContain(await selectedClip(page).then((t) => t!.split(',')[0]));
  await page.keyboard.press('Escape');
  await question.waitFor({ state: 'detached' });
  expect(errors).toEqual([]);
  await page.close();
});

it('draws the playhead in a second skin and at device scale 2, sizing the canvas once as the timeline appears and drawing only the columns a playhead step changes and nothing for a rename or an unchanged re-read', async () => {
  const page = await rig.context.newPage();
  const cdp = await rig.context.newCDPSession(page);
  await cdp.send('Emulation.setDeviceMetricsOverride', {
    width: 1280,
    height: 800,
    deviceScaleFactor: 2,
    mobile: false,
  });
  await page.addInitScript(() => {
    localStorage.setItem('quillet-settings-v2', '{"waveMode":"stereo","skin":"premiere","lang":"en"}');
    // Every bitmap width the timeline's canvas is given: each one allocates and draws it anew.
    const width = Object.getOwnPropertyDescriptor(HTMLCanvasElement.prototype, 'width')!;
    const widths: number[] = [];
    Object.assign(window, { timelineWidths: widths });
    Object.defineProperty(HTMLCanvasElement.prototype, 'width', {
      ...width,
      set(this: HTMLCanvasElement, v: number) {
        if (this.getAttribute('role') === 'img') widths.push(v);
        width.set!.call(this, v);
      },
    });
  });
  await page.goto(rig.url);
  await loadProject(page);
  const size = await canvas(page).evaluate((c: HTMLCanvasElement) => [
    c.width,
    c.height,
    c.clientWidth,
    c.clientHeight,
  ]);
  expect(size[0]).toBe(size[2] * 2);
  expect(size[1]).toBe(size[3] * 2);
  // The mount draws at the measured size only, not first at a guessed one.
  expect(await page.evaluate(() => (window as unknown as { timelineWidths: number[] }).timelineWidths)).toEqual([
    size[0],
  ]);
  // From here on, every call that draws onto the canvas, in device px.
  await canvas(page).evaluate((c: HTMLCanvasElement) => {
    const ctx = c.getContext('2d')!;
    const calls: [string, ...number[]][] = [];
    Object.assign(window, { timelineCalls: calls });
    for (const op of ['fillRect', 'clearRect', 'drawImage'] as const) {
      const draw = ctx[op].bind(ctx) as (...args: unknown[]) => void;
      Object.assign(ctx, {
        [op]: (...args: unknown[]) => {
          calls.push([op, ...args.filter((a): a is number => typeof a === 'number')]);
          draw(...args);
        },
      });
    }
  });
  const calls = () =>
    page.evaluate(() => (window as unknown as { timelineCalls: [string, ...number[]][] }).timelineCalls);
  await pressRuler(page, 250);
  await waitForPixelOf(page, 250, 150, '--color-playhead');
  await pressRuler(page, 400);
  await waitForPixelOf(page, 400, 150, '--color-playhead');
  expect(
    await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--color-playhead').trim()),
  ).toBe('#2d8ceb');
  // Each step of the playhead drew its two columns again, nothing else.
  const steps = await calls();
  expect(steps.map((c) => c[0])).toEqual([
    'clearRect',
    'drawImage',
    'clearRect',
    'drawImage',
    'clearRect',
    'drawImage',
    'clearRect',
    'drawImage',
  ]);
  for (const [op, , , w] of steps) if (op === 'clearRect') expect(w).toBeLessThanOrEqual(36);
  // A rename of the project and a re-read that brings every clip back unchanged (the drift switch)
  // leave the canvas alone.
  await page.evaluate(() => {
    (window as unknown as { timelineCalls: unknown[] }).timelineCalls.length = 0;
  });
  const name = page.getByRole('textbox', { name: 'Project name' });
  await name.fill('Dreh am See');
  await name.press('Enter');
  const drift = page.getByRole('checkbox', { name: 'Correct audio drift' });
  const driftWas = await drift.isChecked();
  await drift.click();
  await expect.poll(() => drift.isChecked()).toBe(!driftWas);
  await expect.poll(() => name.inputValue()).toBe('Dreh am See');
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  expect(await calls()).toEqual([]);
  // And left the canvas as a whole drawing leaves it, but for a unit of a colour channel where a
  // part cuts through an anti-aliased edge: the fonts' arrival draws it whole.
  await canvas(page).evaluate((c: HTMLCanvasElement) =>
    Object.assign(window, { byParts: c.getContext('2d')!.getImageData(0, 0, c.width, c.height).data }),
  );
  await page.evaluate(() => document.fonts.dispatchEvent(new Event('loadingdone')));
  await page.waitForFunction(() =>
    (window as unknown as { timelineCalls: [string, ...number[]][] }).timelineCalls.some((c) => c[0] === 'fillRect'),
  );
  const largestDifference = await canvas(page).evaluate((c: HTMLCanvasElement) => {
    const byParts = (window as unknown as { byParts: Uint8ClampedArray }).byParts;
    const whole = c.getContext('2d')!.getImageData(0, 0, c.width, c.height).data;
    let most = 0;
    for (let i = 0; i < whole.length; i++) most = Math.max(most, Math.abs(whole[i] - byParts[i]));
    return most;
  });
  expect(largestDifference).toBeLessThanOrEqual(1);
  await canvas(page).screenshot({ path: join(artifactDir(), 'timeline-scale2.png') });
  await page.close();
});

it('walks the clips with Tab, toggles playback once for a held Space and leaves keys to fields and menus', async () => {
  const { page, errors } = await openPage(rig, () => localStorage.clear());
  await loadProject(page);
  const n = await page.locator('[role="listbox"][aria-label="Clips"] [role="option"]').count();
  expect(n).toBe(3);

  await blur(page);
  const seen: (string | null)[] = [];
  for (let i = 0; i <= n; i++) {
    await page.keyboard.press('Tab');
    seen.push(await selectedClip(page));
  }
  expect(new Set(seen.slice(0, n)).size).toBe(n);
  expect(seen[n]).toBe(seen[0]);
  expect(await page.evaluate(() => document.activeElement === document.body)).toBe(true);
  await page.keyboard.press('Escape');
  expect(await page.locator('[role="listbox"][aria-label="Clips"] [aria-selected="true"]').count()).toBe(0);
  await page.keyboard.press('Shift+Tab');
  expect(await selectedClip(page)).toBe(seen[n - 1]);

  // Held Space: the repeats do nothing.
  await page.keyboard.press('p');
  await page.getByRole('button', { name: 'Play', exact: true }).waitFor();
  await page.keyboard.down(' ');
  await page.keyboard.down(' ');
  await page.keyboard.down(' ');
  await page.keyboard.up(' ');
  await page.getByRole('button', { name: 'Pause', exact: true }).waitFor();
  await page.keyboard.press(' ');
  await page.getByRole('button', { name: 'Play', exact: true }).waitFor();

  // Space on a focused button presses that button, not the playback.
  await page.getByRole('region', { name: 'Player' }).getByRole('button', { name: 'Hide player' }).focus();
  await page.keyboard.press(' ');
  await page.getByRole('region', { name: 'Player' }).waitFor({ state: 'detached' });
  expect(await page.getByRole('button', { name: 'Play', exact: true }).count()).toBe(0);

  // Typing in the rename field: no zoom, no player, no playback; Enter saves the trimmed name.
  const zoom = await zoomValue(page);
  await page.getByText('Zoom H6', { exact: true }).first().dblclick();
  const field = page.getByRole('textbox', { name: 'Track name' });
  await field.fill('');
  await field.pressSequentially('  Rec 2p1 ');
  expect(await zoomValue(page)).toBe(zoom);
  expect(await page.getByRole('region', { name: 'Player' }).count()).toBe(0);
  await field.press('Enter');
  await page.getByText('Rec 2p1', { exact: true }).waitFor();

  // The open row menu keeps its arrows and Escape; the selection and playhead stay.
  const selected = await selectedClip(page);
  await page.getByRole('row', { name: /^Track Rec 2p1/ }).click({ button: 'right', position: { x: 120, y: 10 } });
  const menu = page.getByRole('menu');
  await menu.waitFor();
  await page.screenshot({ path: join(artifactDir(), 'track-menu.png') });
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('2');
  expect(await zoomValue(page)).toBe(zoom);
  await page.keyboard.press('Escape');
  await menu.waitFor({ state: 'detached' });
  expect(await selectedClip(page)).toBe(selected);
  expect(errors).toEqual([]);
  await page.close();
});

it('plays on Space after a click on a track speaker or the zoom button, and a button reached by the keyboard keeps Space', async () => {
  const { page, errors } = await openPage(rig, () => localStorage.clear());
  await loadProject(page);
  await page.keyboard.press('p');
  const play = page.getByRole('button', { name: 'Play', exact: true });
  const pause = page.getByRole('button', { name: 'Pause', exact: true });
  await play.waitFor();

  await page.getByRole('button', { name: 'Mute track' }).first().click();
  const muted = await page.getByRole('button', { name: 'Unmute track' }).count();
  expect(muted).toBe(1);
  await page.keyboard.press(' ');
  await pause.waitFor();
  expect(await page.getByRole('button', { name: 'Unmute track' }).count()).toBe(muted);
  await page.keyboard.press(' ');
  await play.waitFor();

  const zoom = await zoomValue(page);
  await page.getByRole('button', { name: 'Zoom in' }).click();
  const zoomed = await zoomValue(page);
  expect(Number(zoomed)).toBeGreaterThan(Number(zoom));
  await page.keyboard.press(' ');
  await pause.waitFor();
  expect(await zoomValue(page)).toBe(zoomed);
  await page.keyboard.press(' ');
  await play.waitFor();

  // A toast stands above the open player, clear of its timecode.
  await page.keyboard.press('Shift+ArrowDown');
  const toast = page.getByRole('status').filter({ hasText: 'All clips are synced' });
  await toast.waitFor();
  const player = (await page.getByRole('region', { name: 'Player' }).boundingBox())!;
  const toastBox = (await toast.boundingBox())!;
  expect(toastBox.y + toastBox.height).toBeLessThanOrEqual(player.y);

  // A button the pointer pressed before, then reached from the keyboard, presses itself.
  const speaker = page.getByRole('button', { name: 'Unmute track' });
  await speaker.click();
  await page.keyboard.press('Tab');
  await page.getByRole('button', { name: 'Mute track' }).first().focus();
  await page.keyboard.press(' ');
  await speaker.waitFor();
  expect(await play.count()).toBe(1);
  expect(errors).toEqual([]);
  await page.close();
});
