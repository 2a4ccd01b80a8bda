// The empty state, the export panel and the settings sheet in headless Chromium, with screenshots.
import { join } from 'node:path';
import { afterAll, beforeAll, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { clip, track, view } from '../stores/test-fixtures';
import {
  addStandIn,
  artifactDir,
  emitTo,
  openStoredProject,
  sentArgs,
  startRig,
  syncThenExportStep,
  type PageRig,
  type StandInWindow,
  waitSent,
} from './browser';

let rig: PageRig;
beforeAll(async () => {
  rig = await startRig();
});
afterAll(async () => {
  await rig?.close();
});

async function freshPage(): Promise<{ page: Page; errors: string[] }> {
  const page = await rig.context.newPage();
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.addInitScript(() => localStorage.clear());
  await page.goto(rig.url);
  await page.getByText('Drop the first source').waitFor({ timeout: 15000 });
  return { page, errors };
}

// Files dragged over the window, as the browser reports them (the preview listens on the window).
const drag = (page: Page, type: 'dragover' | 'dragleave') =>
  page.evaluate((t) => {
    window.dispatchEvent(
      new DragEvent(t, {
        clientX: 640,
        clientY: 400,
        bubbles: true,
        cancelable: true,
        dataTransfer: new DataTransfer(),
      }),
    );
  }, type);

it('empty state at rest and under a drag', async () => {
  const { page, errors } = await freshPage();
  await page.screenshot({ path: join(artifactDir(), 'empty-state.png') });
  const zone = page.getByTestId('drop-zone');
  const rest = await zone.evaluate((e) => getComputedStyle(e).borderTopColor);
  await drag(page, 'dragover');
  await page.getByText('Release — this will be source 1').waitFor();
  expect(await zone.evaluate((e) => getComputedStyle(e).borderTopColor)).not.toBe(rest);
  await page.screenshot({ path: join(artifactDir(), 'empty-state-drag.png') });
  await drag(page, 'dragleave');
  await page.getByText('Drop the first source').waitFor();
  expect(errors).toEqual([]);
  await page.close();
});

it('export panel after a synchronisation and one export', async () => {
  const { page, errors } = await freshPage();
  await page.getByRole('button', { name: 'Source folder…' }).click();
  await page.getByText('Zoom H6').waitFor();
  await page.keyboard.press('Control+f');
  await page.getByText('Ready · tracks: 2 · clips analyzed: 3').waitFor();
  await syncThenExportStep(page);
  const panel = page.getByTestId('export-panel');
  await panel.getByText('No exports yet').waitFor();
  await panel.getByText('/Users/you/Documents/Quillet/Exports').waitFor();
  await panel.getByRole('button', { name: /^Export/ }).click();
  await panel.getByRole('row').first().waitFor();
  expect(await panel.getByRole('row').count()).toBe(1);
  const box = await panel.boundingBox();
  expect(box?.width).toBe(360);
  await page.screenshot({ path: join(artifactDir(), 'export-panel.png') });
  expect(errors).toEqual([]);
  await page.close();
});

// The Export button shows Ctrl+E: in the open panel the key is that button, with the format and
// options chosen there, wherever the focus is; the panel stays, busy with the export it started.
it('Ctrl+E in the open export panel starts the export its button shows', async () => {
  const tracks = [track('cam', { name: 'CAM' }), track('rec', { name: 'REC', kind: 'audio', sort_order: 1 })];
  const synced = view(tracks, [
    clip('c1', 'cam', { sync_status: 'synced', sync_offset_s: 0, sync_group_id: 'g' }),
    clip('r1', 'rec', { kind: 'audio', duration_s: 30, sync_status: 'synced', sync_offset_s: 0, sync_group_id: 'g' }),
  ]);
  const { page, errors } = await openStoredProject(rig, synced, undefined, {
    export_start: 'x1',
    export_history: [],
    exports_dir: '/home/editor/Videos/Quillet/Exports',
  });
  await page.keyboard.press('Control+e');
  const panel = page.getByTestId('export-panel');
  await panel.waitFor();
  const run = panel.getByRole('button', { name: /^Export/ });
  expect(await run.innerText()).toMatch(/^Export\s*Ctrl\+E$/);
  await page.locator('#export-format').click();
  await page.getByRole('option', { name: /^Final Cut Pro/ }).click();
  await panel.getByRole('checkbox', { name: /multicam/ }).click();
  await page.screenshot({ path: join(artifactDir(), 'export-key-ready.png') });

  await page.keyboard.press('Control+e');
  await waitSent(page, 'export_start');
  // The button turns into the export's progress.
  await panel.locator('button[aria-busy="true"]', { hasText: 'Ctrl+E' }).waitFor();
  expect(await sentArgs(page, 'export_start')).toEqual([
    {
      projectId: synced.project.id,
      format: 'fcpx',
      options: { replaced_audio: false, multicam: true, color_unsynced: true, unsynced_to_end: true },
    },
  ]);
  // While it runs the button is disabled, and so is the key.
  await page.keyboard.press('Control+e');
  await page.screenshot({ path: join(artifactDir(), 'export-key-running.png') });
  expect(await sentArgs(page, 'export_start')).toHaveLength(1);
  expect(await panel.count()).toBe(1);
  expect(errors).toEqual([]);
  await page.close();
});

it('settings sheet with the language list open, then in German', async () => {
  const { page, errors } = await freshPage();
  await page.getByRole('button', { name: 'Settings' }).click();
  const sheet = page.getByRole('dialog', { name: 'Settings' });
  await sheet.getByText('Files: 37', { exact: false }).waitFor();
  expect((await sheet.boundingBox())?.width).toBe(340);
  await sheet.getByRole('button', { name: 'Show keyboard shortcuts' }).click();
  const keys = page.getByRole('dialog', { name: 'Keyboard shortcuts' });
  await keys.getByText('Play / pause').waitFor();
  await page.screenshot({ path: join(artifactDir(), 'settings-shortcuts.png') });
  await page.keyboard.press('Escape');
  await keys.waitFor({ state: 'detached' });
  expect(await sheet.isVisible()).toBe(true);
  await sheet.getByRole('combobox', { name: 'Language' }).click();
  const list = page.getByRole('listbox');
  await list.waitFor();
  expect(await list.getByRole('option').allInnerTexts()).toEqual([
    'English',
    'Deutsch',
    'Français',
    'Español',
    'Italiano',
    'Українська',
    'Polski',
    'Magyar',
    'Türkçe',
    '简体中文',
    '한국어',
  ]);
  await page.screenshot({ path: join(artifactDir(), 'settings-languages.png') });
  await list.getByRole('option', { name: 'Deutsch' }).click();
  await page.waitForSelector('html[lang="de"]');
  // The open sheet is redrawn in German at once.
  const german = page.getByRole('dialog', { name: 'Einstellungen' });
  await german.getByText('Dateien: 37', { exact: false }).waitFor();
  await page.screenshot({ path: join(artifactDir(), 'settings-sheet-de.png') });
  await page.keyboard.press('Escape');
  await german.waitFor({ state: 'detached' });
  expect(errors).toEqual([]);
  await page.close();
});

it.each([
  ['zh', '同步'],
  ['ko', '동기화'],
])('draws %s with a CJK font of the page’s stack, not boxes', async (lang, sample) => {
  const page = await rig.context.newPage();
  await page.addInitScript(
    (l) => localStorage.setItem('quillet-settings-v2', JSON.stringify({ waveMode: 'mono', skin: 'standard', lang: l })),
    lang,
  );
  await page.goto(rig.url);
  await page.locator(`html[lang="${lang}"]`).waitFor();
  await page.getByTestId('drop-zone').waitFor();
  // Drawn in the page's font, the text must differ from a private-use character, which no font
  // draws: the box every missing glyph becomes.
  const found = await page.evaluate((text) => {
    const stack = getComputedStyle(document.body).fontFamily;
    const pixels = (t: string) => {
      const c = document.createElement('canvas');
      c.width = 200;
      c.height = 60;
      const ctx = c.getContext('2d')!;
      ctx.font = `40px ${stack}`;
      ctx.fillText(t, 0, 45);
      return Array.from(ctx.getImageData(0, 0, 200, 60).data).join();
    };
    const cjk = stack
      .split(',')
      .map((f) => f.trim())
      .filter((f) => /CJK/.test(f));
    const box = pixels('\uE000'.repeat([...text].length));
    return { cjk, differs: pixels(text) !== box && pixels(text[0]) !== pixels('\uE000') };
  }, sample);
  expect(found.cjk.length).toBeGreaterThan(0);
  expect(found.differs).toBe(true);
  await page.screenshot({ path: join(artifactDir(), `empty-state-${lang}.png`) });
  await page.close();
});

/** A page whose add of a picked folder is under way until the test answers it or cancels it. */
async function importingPage(errors: string[]) {
  const page = await rig.context.newPage();
  page.on('pageerror', (e) => errors.push(e.message));
  await page.addInitScript(() => localStorage.clear());
  const empty = view([], [], { id: 'p1', name: 'Shoot', drift_correction: false });
  await addStandIn(page, {
    answers: { project_new: empty, project_get: empty, 'plugin:dialog|open': ['/media/shoot'], media_proxy_count: 0 },
  });
  // media_add waits until the test answers it, or until a cancel refuses it.
  await page.addInitScript((answer) => {
    const w = window as unknown as StandInWindow & { answerAdd?: () => void; refuseAdd?: (e: string) => void };
    w.standIn.handle(
      'media_add',
      () =>
        new Promise((resolve, reject) => {
          w.answerAdd = () => resolve(answer);
          w.refuseAdd = reject;
        }),
    );
    w.standIn.handle('job_cancel', () => {
      w.refuseAdd?.('err.import_cancelled');
      return true;
    });
  }, empty);
  await page.goto(rig.url);
  await page.getByRole('button', { name: 'Source folder…' }).click();
  await page.getByText('Adding media: reading the files…').waitFor();
  const progress = (message: string, vars: Record<string, number> | null) =>
    emitTo(page, 'job:progress', { job_id: 'i1', kind: 'import', phase: 'import', pct: 0, message, vars });
  return { page, progress };
}

// A large folder picked in the shell: the phase line says at once that media is being added, then
// counts the files as the core reports them, until the core answers.
it('the import busy line counts the files the core reports', async () => {
  const errors: string[] = [];
  const { page, progress } = await importingPage(errors);
  const now = page.getByTestId('phase-now');
  await progress('prog.importFound', { n: 31 });
  await page.getByText('Adding media: 31 files found…').waitFor();
  await progress('prog.importProbe', { done: 12, total: 40 });
  await page.getByText('Adding media: files read 12/40').waitFor();
  await page.screenshot({ path: join(artifactDir(), 'import-counting.png') });
  await page.evaluate(() => (window as unknown as StandInWindow & { answerAdd: () => void }).answerAdd());
  await page.getByText('Drop the first source').waitFor();
  expect(await now.innerText()).not.toContain('Adding media');
  expect(errors).toEqual([]);
  await page.close();
});

// The busy line of an import offers to stop it: the core is asked by the import's own id, and the
// import's refusal says it was cancelled.
it('an import under way can be cancelled from its busy line', async () => {
  const errors: string[] = [];
  const { page, progress } = await importingPage(errors);
  await progress('prog.importProbe', { done: 3, total: 3000 });
  await page.getByText('Adding media: files read 3/3000').waitFor();
  await page.screenshot({ path: join(artifactDir(), 'import-cancel.png') });
  await page.getByRole('status').getByRole('button', { name: 'Cancel' }).click();
  await page.getByText('The import was cancelled').waitFor();
  expect(await sentArgs(page, 'job_cancel')).toEqual([{ jobId: 'i1' }]);
  expect(await page.getByTestId('phase-now').innerText()).not.toContain('Adding media');
  expect(errors).toEqual([]);
  await page.close();
});
