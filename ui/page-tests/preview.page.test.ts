// The built page in headless Chromium against the browser preview back end.
import { join } from 'node:path';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { artifactDir, openPage, startRig, syncThenExportStep, type PageRig } from './browser';

let rig: PageRig;
beforeAll(async () => {
  rig = await startRig();
});
afterAll(async () => {
  await rig?.close();
});

const open = (init?: () => void) => openPage(rig, init);

it('starts an empty project', async () => {
  const { page, errors } = await open(() => localStorage.clear());
  await page.getByText('The project is empty').waitFor({ timeout: 15000 });
  expect(await page.getByText('Drop the first source').count()).toBe(1);
  expect(await page.getByRole('textbox', { name: 'Project name' }).inputValue()).toBe('Демо-проєкт');
  expect(await page.evaluate(() => [document.documentElement.lang, document.documentElement.dataset.skin])).toEqual([
    'en',
    'standard',
  ]);
  // Text is set in the page's own faces, the Cyrillic name too, not in whatever the system has.
  await page.evaluate(() => document.fonts.ready);
  const loaded = await page.evaluate(() =>
    [...document.fonts].filter((f) => f.status === 'loaded').map((f) => [f.family.replace(/"/g, ''), f.unicodeRange]),
  );
  expect(new Set(loaded.map(([family]) => family))).toEqual(new Set(['Inter', 'JetBrains Mono']));
  expect(loaded.filter(([family]) => family === 'Inter').length).toBeGreaterThanOrEqual(2);
  expect(await page.evaluate(() => document.fonts.check('500 13px Inter', 'Демо-проєкт'))).toBe(true);
  await page.screenshot({ path: join(artifactDir(), 'empty-project.png') });
  expect(errors).toEqual([]);
  await page.close();
});

it('shows the name and a turning arc until its script has rendered, then only the interface', async () => {
  const page = await rig.context.newPage();
  // The scripts held back: the page as it stands while its script loads on a busy machine.
  let release: () => void = () => {};
  const held = new Promise<void>((r) => (release = r));
  await page.route('**/*.js', async (route) => {
    await held;
    await route.continue();
  });
  await page.goto(rig.url, { waitUntil: 'commit' });
  await page.waitForFunction(() => document.getElementById('root'));
  const placeholder = () =>
    page.evaluate(() => {
      const root = document.getElementById('root')!;
      const box = root.getBoundingClientRect();
      return {
        name: getComputedStyle(root, '::before').content,
        arc: getComputedStyle(root, '::after').animationName,
        box: [box.width, box.height],
      };
    });
  expect(await placeholder()).toEqual({ name: '"Quillet"', arc: 'quillet-start', box: [1280, 800] });
  release();
  await page.getByText('The project is empty').waitFor({ timeout: 15000 });
  expect((await placeholder()).name).toBe('none');
  await page.close();
});

it('adds two sources, synchronises with Ctrl+R and opens the export step again with Ctrl+E', async () => {
  const { page, errors } = await open(() => localStorage.clear());
  await page.getByRole('button', { name: 'Source folder…' }).click();
  await page.getByText('Zoom H6').waitFor();
  await page.keyboard.press('Control+f');
  await page.getByText('Камера A').waitFor();
  await page.getByText('Ready · tracks: 2 · clips analyzed: 3').waitFor();
  await syncThenExportStep(page);
  // The export step's click closes the panel; Ctrl+E opens it again.
  await page.locator('[aria-current="step"]').click();
  await page.getByTestId('export-panel').waitFor({ state: 'detached' });
  await page.keyboard.press('Control+e');
  await page.getByTestId('export-panel').waitFor();
  expect(await page.locator('[aria-current="step"]').innerText()).toContain('Export timeline');
  await page.screenshot({ path: join(artifactDir(), 'main-view.png') });
  expect(errors).toEqual([]);
  await page.close();
});

it('starts in the stored skin and language', async () => {
  const { page } = await open(() =>
    localStorage.setItem('quillet-settings-v2', '{"waveMode":"stereo","skin":"resolve","lang":"de"}'),
  );
  await page.waitForSelector('html[data-skin="resolve"][lang="de"]');
  const accent = await page.evaluate(() =>
    getComputedStyle(document.documentElement).getPropertyValue('--color-accent').trim(),
  );
  expect(accent).toBe('#e8913a');
  await page.close();
});
