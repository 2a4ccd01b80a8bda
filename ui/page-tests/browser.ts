// Headless Chromium from the system (never a downloaded browser) against the built page.
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { appVersion } from '../test-support/app-version';
import { standInBridge, type StandIn, type StandInSetup } from '../test-support/bridge-stand-in';
import type { ProjectView } from '../client/contract';
import { ffmpegFound } from '../stores/test-fixtures';
import { preview, type PreviewServer } from 'vite';

export const CHROMIUM = process.env.QUILLET_CHROMIUM ?? '/usr/bin/chromium';

/** Where screenshots go: the build tree's ui-artifacts folder unless told otherwise. */
export function artifactDir(): string {
  const dir = resolve(process.env.QUILLET_UI_ARTIFACTS ?? join(__dirname, '..', '..', 'build', 'ui-artifacts'));
  mkdirSync(dir, { recursive: true });
  return dir;
}

export interface PageRig {
  url: string;
  /** A browser context on a fresh profile; its pages share local storage. */
  context: BrowserContext;
  close(): Promise<void>;
}

/** Serves ui/dist on a free loopback port and starts Chromium with a fresh profile. */
export async function startRig(extraArgs: string[] = []): Promise<PageRig> {
  const server: PreviewServer = await preview({
    root: join(__dirname, '..'),
    configFile: false,
    logLevel: 'error',
    preview: { host: '127.0.0.1', port: 0, strictPort: false, open: false },
  });
  const url = server.resolvedUrls?.local[0];
  if (!url) throw new Error('vite preview gave no address');
  const profile = mkdtempSync(join(tmpdir(), 'quillet-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      ...extraArgs,
    ],
  });
  return {
    url,
    context,
    close: async () => {
      await context.close();
      await server.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** A fresh page of the rig that records script errors and failed requests. */
export async function openPage(
  rig: PageRig,
  init?: () => void,
  url = rig.url,
): Promise<{ page: Page; errors: string[] }> {
  const page = await rig.context.newPage();
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(e.message));
  // The browser's own favicon request is no failure of the page.
  page.on(
    'response',
    (r) => r.status() >= 400 && !r.url().endsWith('/favicon.ico') && errors.push(`${r.status()} ${r.url()}`),
  );
  if (init) await page.addInitScript(init);
  await page.goto(url);
  return { page, errors };
}

/**
 * Puts the tests' bridge stand-in into every document the page opens, before the page's own
 * scripts, where the shell puts its bridge and as `window.standIn`. Init scripts added after this
 * one may set it up further (handlers, answers).
 */
export async function addStandIn(page: Page, setup: StandInSetup = {}): Promise<void> {
  await page.addInitScript({
    content: `window.standIn = (${standInBridge.toString()})(${JSON.stringify({ version: appVersion, ...setup })});
      window.__QUILLET__ = window.standIn.bridge;`,
  });
}

/** The page's stand-in, for functions that run in the page. */
export type StandInWindow = { standIn: StandIn };

/** Sends the page an event of the core through its stand-in. */
export async function emitTo(page: Page, name: string, payload: unknown): Promise<void> {
  await page.evaluate(([n, p]) => (window as unknown as StandInWindow).standIn.emit(n, p), [name, payload] as const);
}

/** The arguments of every `name` command the page has sent, in order. */
export function sentArgs(page: Page, name: string): Promise<Record<string, unknown>[]> {
  return page.evaluate(
    (n) => (window as unknown as StandInWindow).standIn.calls.filter((c) => c.name === n).map((c) => c.args),
    name,
  );
}

/** Waits until the page has sent the command. */
export async function waitSent(page: Page, name: string): Promise<void> {
  await page.waitForFunction((n) => (window as unknown as StandInWindow).standIn.calls.some((c) => c.name === n), name);
}

/**
 * What the core answers about a stored project: the project itself, no peaks, no exports yet and
 * the exports folder, and the application's version.
 */
export function projectAnswers(view: ProjectView): Record<string, unknown> {
  return {
    project_new: view,
    project_get: view,
    clip_peaks: [],
    export_history: [],
    exports_dir: '/home/editor/Videos/Quillet/Exports',
    'plugin:app|version': appVersion,
  };
}

/**
 * A fresh page inside a stand-in shell that answers the stored project `view` (and no peaks, and
 * FFmpeg found, and what `answers` adds, and null to anything else), with media URLs under
 * `mediaBase`; resolves once the timeline shows, in `lang` when given.
 */
export async function openStoredProject(
  rig: PageRig,
  view: ProjectView,
  mediaBase = 'http://127.0.0.1:9',
  answers: Record<string, unknown> = {},
  lang?: string,
): Promise<{ page: Page; errors: string[] }> {
  const { page, errors } = await openPage(rig, undefined, 'about:blank');
  await addStandIn(page, {
    answers: { project_new: view, project_get: view, clip_peaks: [], ffmpeg_status: ffmpegFound, ...answers },
    otherCommands: 'null',
    mediaBase,
  });
  if (lang)
    await page.addInitScript(
      (l) =>
        localStorage.setItem('quillet-settings-v2', JSON.stringify({ waveMode: 'mono', skin: 'standard', lang: l })),
      lang,
    );
  await page.goto(rig.url);
  await page.getByRole('img', { name: /^Timeline/ }).waitFor();
  return { page, errors };
}

/**
 * Ctrl+R once the Synchronize step is free (a key pressed while the analysis is still settling is
 * ignored, as it should be); ends with the export panel shown, which the end of a sync that synced
 * every clip opens (Ctrl+E there would start an export).
 */
export async function syncThenExportStep(page: Page): Promise<void> {
  await page.locator('button:enabled', { hasText: 'Synchronize' }).first().waitFor();
  await page.keyboard.press('Control+r');
  await page.getByText('Synced: 3 of 3', { exact: false }).or(page.getByText('All clips synced: 3')).first().waitFor();
  await page.getByTestId('export-panel').waitFor();
}
