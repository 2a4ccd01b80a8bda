// Texts that must fit at the smallest window (1100 x 680) in every language: the export panel beside
// the timeline shows all of its texts, the empty history's included; clip names in the canvas that
// are too long end in an ellipsis; the selected clip's line fits or ends in one, its whole text on
// hover. Screenshots go to the artifacts.
import { join } from 'node:path';
import { afterAll, beforeAll, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import type { ClipRow, ProjectView } from '../client/contract';
import { clip, track, view } from '../stores/test-fixtures';
import { addStandIn, artifactDir, projectAnswers, startRig, type PageRig } from './browser';

let rig: PageRig;
beforeAll(async () => {
  rig = await startRig();
});
afterAll(async () => {
  await rig?.close();
});

const LANGUAGES = ['en', 'de', 'fr', 'es', 'it', 'uk', 'pl', 'hu', 'tr', 'zh', 'ko'];
const SMALLEST = { width: 1100, height: 680 };

/** A synced phone and recorder: long phone file names on short clips, and one clip placed by its clock. */
function shoot(): ProjectView {
  const tracks = [track('phone', { name: 'PHONE' }), track('rec', { name: 'REC', kind: 'audio', sort_order: 1 })];
  const clips: ClipRow[] = [0, 1, 2].map((k) =>
    clip(`p${k}`, 'phone', {
      display_name: `VID_20250612_18451${k}_HDR_stabilised.MP4`,
      duration_s: 8 + k * 6,
      sort_order: k,
      sync_status: k === 2 ? 'by_clock' : 'synced',
      sync_offset_s: 2 + k * 30,
      sync_confidence: k === 2 ? null : 31,
      sync_group_id: 'g1',
    }),
  );
  clips.push(
    clip('r0', 'rec', {
      display_name: 'ZOOM0001_LR.WAV',
      kind: 'audio',
      duration_s: 120,
      sync_status: 'synced',
      sync_offset_s: 0,
      sync_group_id: 'g1',
    }),
  );
  return view(tracks, clips, { name: 'Shoot' });
}

/** The page's language set to `lang`, and every text the canvas draws kept in `canvasTexts`. */
function recordCanvasTexts(lang: string) {
  localStorage.clear();
  localStorage.setItem('quillet-settings-v2', JSON.stringify({ waveMode: 'mono', skin: 'standard', lang }));
  const drawn: { text: string; font: string }[] = [];
  Object.assign(window, { canvasTexts: drawn });
  const fillText = CanvasRenderingContext2D.prototype.fillText;
  CanvasRenderingContext2D.prototype.fillText = function (text: string, x: number, y: number, w?: number) {
    drawn.push({ text, font: this.font });
    return fillText.call(this, text, x, y, w);
  };
}

async function open(lang: string) {
  const page = await rig.context.newPage();
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.setViewportSize(SMALLEST);
  await page.addInitScript(recordCanvasTexts, lang);
  await addStandIn(page, { answers: projectAnswers(shoot()) });
  await page.goto(rig.url);
  await page.getByText('PHONE', { exact: true }).waitFor();
  return { page, errors };
}

/**
 * The element's texts that a box hides below its edge, or cuts at its side without an ellipsis; a
 * clamped box (its last line ending in one) may hide what follows it.
 */
function cutTexts(page: Page, selector: string) {
  return page.locator(selector).evaluate((root) => {
    const cut: string[] = [];
    for (const e of [root, ...root.querySelectorAll('*')] as HTMLElement[]) {
      const style = getComputedStyle(e);
      if (style.overflowY !== 'visible' && style.webkitLineClamp === 'none' && e.scrollHeight > e.clientHeight + 1)
        cut.push(`${e.tagName}.${e.className}: ${e.scrollHeight} px high in ${e.clientHeight}`);
      // A one-line text cut at its end must say so.
      if (style.overflowX !== 'visible' && e.scrollWidth > e.clientWidth + 1 && style.textOverflow !== 'ellipsis')
        cut.push(`${e.tagName}.${e.className}: ${e.scrollWidth} px wide in ${e.clientWidth}`);
    }
    return cut;
  });
}

it.each(LANGUAGES)('in %s at the smallest window every text fits or ends in an ellipsis', async (lang) => {
  const { page, errors } = await open(lang);
  // The third phone clip, placed by its clock, selected: its line says so after its details.
  const box = (await page.locator('canvas').first().boundingBox())!;
  await page.mouse.click(box.x + (2 + 60) * 12 + 20, box.y + 24 + 72 + 40);
  const line = page.getByTestId('clip-line');
  await line.waitFor();
  await page.keyboard.press('Control+e');
  await page.getByTestId('export-panel').waitFor();
  const full = await line.getAttribute('title');
  expect(full).toMatch(/^VID_20250612_184512_HDR_stabilised\.MP4 · .+ · 25 fps · ./);
  expect(await line.textContent()).toBe(full);
  expect(await cutTexts(page, '[data-testid="clip-line"]')).toEqual([]);
  const clamped = await line.evaluate((e) => e.scrollHeight > e.clientHeight + 1);
  if (clamped) expect(await line.evaluate((e) => getComputedStyle(e).webkitLineClamp)).toBe('2');

  // Each format, the media files' notes and the FFmpeg button included.
  const trigger = page.locator('#export-format');
  const choices = page.locator('[data-radix-select-viewport] [role="option"]');
  for (let i = 0; i < 5; i++) {
    await trigger.click();
    await choices.nth(i).click();
    await choices.first().waitFor({ state: 'detached' });
    expect(await cutTexts(page, '[data-testid="export-panel"]'), `format ${i + 1}`).toEqual([]);
  }

  // Every phone clip is too short for its name: each ends in an ellipsis after a start of it.
  const names = shoot().clips.map((c) => c.display_name);
  const labels = await page.evaluate(() =>
    (window as unknown as { canvasTexts: { text: string; font: string }[] }).canvasTexts
      .filter((d) => d.font.includes('11px') && /^(VID|ZOOM)/.test(d.text))
      .map((d) => d.text),
  );
  const phone = labels.filter((l) => l.startsWith('VID'));
  expect(phone.length).toBeGreaterThan(0);
  for (const label of phone) {
    expect(label.endsWith('…')).toBe(true);
    expect(names.some((n) => n.startsWith(label.slice(0, -1)))).toBe(true);
  }
  expect(labels).toContain('ZOOM0001_LR.WAV');
  await page.screenshot({ path: join(artifactDir(), `texts-smallest-${lang}.png`) });
  expect(errors).toEqual([]);
  await page.close();
});
