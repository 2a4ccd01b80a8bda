import { join } from 'node:path';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { artifactDir, startRig, type PageRig } from './browser';

let rig: PageRig;
beforeAll(async () => {
  rig = await startRig();
});
afterAll(async () => {
  await rig?.close();
});

it('the built page starts an empty project in the browser preview', async () => {
  const page = await rig.context.newPage();
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(e.message));
  // The browser's own favicon request is no failure of the page.
  page.on('response', (r) => r.status() >= 400 && !r.url().endsWith('/favicon.ico') && errors.push(`${r.status()} ${r.url()}`));
  await page.goto(rig.url);
  await page.getByText('The project is empty').waitFor({ timeout: 15000 });
  expect(await page.getByText('Drop the first source').count()).toBe(1);
  expect(await page.evaluate(() => [document.documentElement.lang, document.documentElement.dataset.skin])).toEqual(['en', 'standard']);
  await page.screenshot({ path: join(artifactDir(), 'empty-project.png') });
  expect(errors).toEqual([]);
});
