// A synced shoot of five devices and 19 clips over a stand-in for the shell's bridge, as editors
// meet it: fit and zooming out keep the whole shoot beside the export panel and the player, zooming
// by keys keeps the playhead in place, a selected clip comes into view and on top, a clip lying
// beneath another shows its lower edge, the banner of a failed add goes once an add brings clips,
// and Korean labels break between words only. Screenshots go to the artifacts.
import { join } from 'node:path';
import { afterAll, beforeAll, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import type { ClipRow, ProjectView } from '../client/contract';
import { clip, track, view } from '../stores/test-fixtures';
import { addStandIn, artifactDir, projectAnswers, startRig, type PageRig, type StandInWindow } from './browser';

let rig: PageRig;
beforeAll(async () => {
  rig = await startRig();
});
afterAll(async () => {
  await rig?.close();
});

const DEVICES = ['CAM', 'CAM_B', 'PHONE', 'REC', 'LAV'];

/**
 * Four synced clips per device over 10 minutes, and on LAV a clip the sync left unmatched: laid
 * end to end after LAV's first two clips, it lies wholly beneath the second, at 412..432 s.
 */
function shoot(): ProjectView {
  const tracks = DEVICES.map((name, i) => track(`t${i}`, { name, kind: i >= 3 ? 'audio' : 'video', sort_order: i }));
  const clips: ClipRow[] = [];
  DEVICES.forEach((name, i) => {
    const spans: [number, number][] =
      name === 'LAV'
        ? [
            [0, 200],
            [400, 210],
          ]
        : [0, 1, 2, 3].map((k) => [k * 150 + i * 4, 120]);
    spans.forEach(([start, duration_s], k) =>
      clips.push(
        clip(`${name}-${k}`, `t${i}`, {
          display_name: `${name}_000${k + 1}.${i >= 3 ? 'WAV' : 'MOV'}`,
          kind: i >= 3 ? 'audio' : 'video',
          duration_s,
          sort_order: k,
          sync_status: 'synced',
          sync_offset_s: start,
          sync_group_id: 'g1',
        }),
      ),
    );
  });
  clips.push(
    clip('lost', 't4', {
      display_name: 'LAV_0009.WAV',
      kind: 'audio',
      duration_s: 20,
      sort_order: 5,
      sync_status: 'failed',
    }),
  );
  return view(tracks, clips, { name: 'Shoot' });
}

/** Added to the bridge stand-in in the page: steady peaks, and each add's answer in turn. */
function peaksAndAdds(adds: ProjectView[]) {
  const { standIn } = window as unknown as StandInWindow;
  const peaks = (seconds: number) =>
    Array.from({ length: Math.min(seconds, 600) * 20 }, (_, i) => (i % 2 === 0 ? -0.5 : 0.5));
  const current = () => standIn.answers.project_get as ProjectView;
  standIn.handle('clip_peaks', (args) => peaks(current().clips.find((c) => c.id === args.clipId)?.duration_s ?? 1));
  standIn.handle('media_add', () => {
    const next = adds.shift();
    if (!next) throw 'media_add is not available here';
    standIn.setProject(next);
    return next;
  });
}

/** The bridge stand-in of the page: the project `start`, steady peaks, and each add's answer in turn. */
async function addShootBridge(page: Page, start: ProjectView, adds: ProjectView[]) {
  await addStandIn(page, {
    answers: { ...projectAnswers(start), 'plugin:dialog|open': ['/media/card'], media_proxy_count: 0 },
  });
  await page.addInitScript(peaksAndAdds, adds);
}

async function open(start: ProjectView, adds: ProjectView[] = [], size = { width: 1280, height: 800 }) {
  const page = await rig.context.newPage();
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.setViewportSize(size);
  await page.addInitScript(() => localStorage.clear());
  await addShootBridge(page, start, adds);
  await page.goto(rig.url);
  return { page, errors };
}

const canvas = (page: Page) => page.getByRole('img', { name: /^Timeline/ });
const selectedClip = (page: Page) =>
  page.locator('[role="listbox"][aria-label="Clips"] [aria-selected="true"]').textContent();

/**
 * Where the canvas shows a custom property's colour on one line of pixels at CSS y (a row's
 * lower half, below the name strip): the first and last x (CSS px), or null.
 */
function colourSpan(page: Page, y: number, property: string) {
  return canvas(page).evaluate(
    (c: HTMLCanvasElement, [y, property]) => {
      const ratio = window.devicePixelRatio || 1;
      const hex = getComputedStyle(document.documentElement).getPropertyValue(property).trim().slice(1);
      const rgb = [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16));
      const line = c.getContext('2d')!.getImageData(0, Math.floor(y * ratio), c.width, 1).data;
      let first = -1;
      let last = -1;
      for (let x = 0; x < c.width; x++) {
        if ([0, 1, 2].every((k) => line[x * 4 + k] === rgb[k])) {
          if (first < 0) first = x;
          last = x;
        }
      }
      return first < 0 ? null : { first: first / ratio, last: last / ratio, width: c.clientWidth };
    },
    [y, property] as const,
  );
}

/** Waits until the clips of the first row (video) span the visible canvas as fit leaves them. */
async function expectWholeShoot(page: Page, what: string) {
  // The first row's clip bodies, 2 px above their lower edge: 96 + 72 - 6 - 2.
  await expect
    .poll(
      async () => {
        const span = await colourSpan(page, 160, '--color-clip-video');
        const panels = page.getByTestId('export-panel');
        const panel = (await panels.count()) > 0 ? await panels.boundingBox() : null;
        const box = (await canvas(page).boundingBox())!;
        const visible = panel ? Math.min(box.width, panel.x - box.x) : box.width;
        // CAM's last clip ends at 570 s of the 610 s shoot: the whole shoot ends 24 px short of
        // the visible edge.
        const end = (visible - 24) * (570 / 610);
        return span !== null && span.first <= 2 && Math.abs(span.last - end) <= 3;
      },
      { message: what, timeout: 15000 },
    )
    .toBe(true);
}

it('fits and zooms out to the whole shoot beside the export panel and the player, sizes the canvas in the frame that opens the panel, and zooms around the playhead', async () => {
  const { page, errors } = await open(shoot());
  await page.getByText('LAV', { exact: true }).waitFor();
  await page.keyboard.press('\\');
  await expectWholeShoot(page, 'fit');
  // What width the canvas has when a resize of the timeline's body is told, after the page's own
  // observer has heard of it: observers are told in the order they were made.
  await canvas(page).evaluate((c: HTMLCanvasElement) => {
    const body = c.parentElement!;
    const seen: [number, number][] = [];
    Object.assign(window, { resizesSeen: seen });
    new ResizeObserver(() => seen.push([body.clientWidth - c.offsetLeft, c.clientWidth])).observe(body);
  });
  // An observer is first told of the size it finds, in a frame to come: on a busy machine that
  // frame can come after the panel's, and the width before it would never be seen.
  await page.waitForFunction(() => (window as unknown as { resizesSeen: unknown[] }).resizesSeen.length > 0);
  // The export step opens its panel beside the timeline: the fitted view stays whole.
  await page.keyboard.press('Control+e');
  await page.getByTestId('export-panel').waitFor();
  await expectWholeShoot(page, 'after the export panel opened');
  // The canvas took its new width before that frame was painted, not in a frame of its own after it.
  const seen = await page.evaluate(() => (window as unknown as { resizesSeen: [number, number][] }).resizesSeen);
  expect(seen.length).toBeGreaterThan(1);
  expect(seen[0][0]).toBeGreaterThan(seen.at(-1)![0]);
  for (const [body, drawn] of seen) expect(drawn).toBe(body);
  await page.keyboard.press('p');
  await page.getByRole('region', { name: 'Player' }).waitFor();
  await page.keyboard.press('2');
  await page.keyboard.press('\\');
  await expectWholeShoot(page, 'fit with the player open');

  // Zoomed in, scrolled to the end, then out as far as the keys go: the whole shoot again.
  for (let i = 0; i < 8; i++) await page.keyboard.press('2');
  const box = (await canvas(page).boundingBox())!;
  await page.mouse.move(box.x + 300, box.y + 200);
  await page.keyboard.down('Shift');
  for (let i = 0; i < 20; i++) await page.mouse.wheel(0, 1000);
  await page.keyboard.up('Shift');
  for (let i = 0; i < 30; i++) await page.keyboard.press('1');
  await expectWholeShoot(page, 'zoomed out by keys');
  await page.screenshot({ path: join(artifactDir(), 'shoot-whole-beside-panel.png') });

  // The playhead set on the ruler stays at x 300 while the keys zoom in and out.
  await page.mouse.click(box.x + 300, box.y + 10);
  for (const key of ['2', '2', '2', '1']) {
    await page.keyboard.press(key);
    await expect.poll(() => colourSpan(page, 200, '--color-playhead'), { message: key }).toMatchObject({ first: 300 });
  }
  expect(errors).toEqual([]);
  await page.close();
});

it('brings a clip selected by the keys into view and on top; beneath another clip it shows its lower edge', async () => {
  // The smallest window with the player open: five rows and the band overflow the body, and
  // 412 s lie far right.
  const { page, errors } = await open(shoot(), [], { width: 1100, height: 680 });
  await page.getByText('LAV', { exact: true }).waitFor();
  await page.keyboard.press('p');
  await page.getByRole('region', { name: 'Player' }).waitFor();
  const lav = page.getByRole('row', { name: /^Track LAV/ });
  const rows = (await page.getByTestId('track-rows').boundingBox())!;
  expect((await lav.boundingBox())!.y + 72).toBeGreaterThan(rows.y + rows.height);

  // The next unmatched clip: LAV_0009, at 412 s on the last row.
  await page.keyboard.press('Shift+ArrowDown');
  expect(await selectedClip(page)).toMatch(/^LAV_0009\.WAV/);
  const shown = (await lav.boundingBox())!;
  expect(shown.y + shown.height).toBeLessThanOrEqual(rows.y + rows.height + 1);
  const box = (await canvas(page).boundingBox())!;
  const rowTop = shown.y - box.y;
  // The top of its 2 px outline in the selected colour, drawn whole over LAV_0002 and on the
  // canvas (the playhead stands at its start).
  const outline = await colourSpan(page, rowTop + 6.5, '--color-clip-selected');
  expect(outline).not.toBeNull();
  expect(outline!.last - outline!.first).toBeGreaterThanOrEqual(20 * 12 - 12);
  expect(outline!.first).toBeGreaterThan(0);
  expect(outline!.last).toBeLessThan(outline!.width);
  await page.screenshot({ path: join(artifactDir(), 'shoot-selected-on-top.png') });

  // Unselected, it lies beneath LAV_0002 again, 4 px lower: its red lower edge shows below it,
  // and a press on that edge selects it.
  await page.keyboard.press('Escape');
  const edge = await colourSpan(page, rowTop + 69.5, '--color-danger');
  expect(edge).not.toBeNull();
  expect(edge!.last - edge!.first).toBeGreaterThanOrEqual(20 * 12 - 12);
  await page.screenshot({ path: join(artifactDir(), 'shoot-lowered-edge.png') });
  await page.mouse.click(box.x + (edge!.first + edge!.last) / 2, box.y + rowTop + 69.5);
  expect(await selectedClip(page)).toMatch(/^LAV_0009\.WAV/);

  expect(errors).toEqual([]);
  await page.close();
});

it('drops the banner of an add that found nothing once a later add brings clips', async () => {
  const empty = view([], [], { name: 'Shoot' });
  const nothing = { ...empty, warnings: [{ code: 'nothing_added', message: 'nothing', vars: null }] };
  const added = {
    ...shoot(),
    warnings: [{ code: 'fps_mismatch', message: 'rates', vars: { list: '25, 29.97' } }],
  };
  const { page, errors } = await open(empty, [nothing, added]);
  await page.getByText('Drop the first source').waitFor();
  await page.keyboard.press('Control+f');
  const failed = page.getByText('No media files were found in what you dropped');
  await failed.waitFor();
  await page.keyboard.press('Control+f');
  await page.getByText('Clips have different frame rates: 25, 29.97', { exact: false }).waitFor();
  expect(await failed.count()).toBe(0);
  expect(errors).toEqual([]);
  await page.close();
});

/**
 * Where the page breaks a line between two Hangul syllables (inside a Korean word), and text
 * that its box cuts off without an ellipsis: one text per place, empty when there is none.
 */
function koreanLayoutFaults(page: Page) {
  return page.evaluate(() => {
    const hangul = /[\uac00-\ud7a3]/;
    const faults: string[] = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.textContent ?? '';
      let lastTop: number | null = null;
      for (let i = 0; i < text.length; i++) {
        const range = document.createRange();
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        const rect = range.getClientRects()[0];
        if (!rect || rect.width === 0) continue;
        if (lastTop !== null && rect.top > lastTop + 2 && hangul.test(text[i]) && hangul.test(text[i - 1] ?? ''))
          faults.push(`broken word: ${text.slice(Math.max(0, i - 8), i)}|${text.slice(i, i + 8)}`);
        lastTop = rect.top;
      }
    }
    for (const el of document.body.querySelectorAll<HTMLElement>('*')) {
      const style = getComputedStyle(el);
      const cuts = style.overflowX !== 'visible' && style.textOverflow !== 'ellipsis';
      const ownText = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent!.trim() !== '');
      if (cuts && ownText && el.scrollWidth > el.clientWidth + 1) faults.push(`cut off: ${el.textContent}`);
    }
    return faults;
  });
}

it('keeps Korean words whole on every line and cuts nothing off', async () => {
  const page = await rig.context.newPage();
  await addShootBridge(page, { ...shoot(), warnings: [] }, [
    {
      ...shoot(),
      warnings: [
        { code: 'needs_ffmpeg', message: '', vars: { n: 3 } },
        { code: 'fps_mismatch', message: '', vars: { list: '25, 29.97' } },
        { code: 'copies_skipped', message: '', vars: { n: 2 } },
      ],
    },
  ]);
  await page.addInitScript(() =>
    localStorage.setItem('quillet-settings-v2', JSON.stringify({ waveMode: 'mono', skin: 'standard', lang: 'ko' })),
  );
  // The smallest window, where labels have the least room.
  await page.setViewportSize({ width: 1100, height: 680 });
  await page.goto(rig.url);
  await page.locator('html[lang="ko"]').waitFor();
  await page.getByText('LAV', { exact: true }).waitFor();
  expect(await page.evaluate(() => getComputedStyle(document.body).wordBreak)).toBe('keep-all');
  await page.keyboard.press('Control+f');
  await page.getByRole('status').nth(2).waitFor();
  await page.keyboard.press('Control+e');
  await page.getByTestId('export-panel').waitFor();
  await page.keyboard.press('p');
  await page.getByRole('region').first().waitFor();
  await page.screenshot({ path: join(artifactDir(), 'shoot-ko-export.png') });
  const main = await koreanLayoutFaults(page);
  await page.getByRole('button', { name: '설정', exact: true }).click();
  await page.getByRole('dialog').waitFor();
  await page.screenshot({ path: join(artifactDir(), 'shoot-ko-settings.png') });
  expect([...main, ...(await koreanLayoutFaults(page))]).toEqual([]);
  await page.close();
});
