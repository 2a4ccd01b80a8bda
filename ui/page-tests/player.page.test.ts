// The player in headless Chromium: a stand-in shell bridge answers the core's commands, and WAV
// files written here are served by a small loopback server with byte ranges (and, on request, a
// delay before every answer), as the shell's media server serves clip files.
import { createServer, type Server } from 'node:http';
import { join } from 'node:path';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import type { ProjectView } from '../client/contract';
import { PLAY_TOLERANCE_S } from '../components/player/playback';
import { artifactDir, openStoredProject, startRig, type PageRig } from './browser';

/** A 16-bit mono PCM WAV of a quiet tone. */
function wav(seconds: number, rate = 8000, hz = 440): Buffer {
  const samples = Math.round(seconds * rate);
  const out = Buffer.alloc(44 + samples * 2);
  out.write('RIFF', 0);
  out.writeUInt32LE(36 + samples * 2, 4);
  out.write('WAVEfmt ', 8);
  out.writeUInt32LE(16, 16);
  out.writeUInt16LE(1, 20);
  out.writeUInt16LE(1, 22);
  out.writeUInt32LE(rate, 24);
  out.writeUInt32LE(rate * 2, 28);
  out.writeUInt16LE(2, 32);
  out.writeUInt16LE(16, 34);
  out.write('data', 36);
  out.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i++)
    out.writeInt16LE(Math.round(3000 * Math.sin((2 * Math.PI * hz * i) / rate)), 44 + 2 * i);
  return out;
}

const files: Record<string, Buffer> = { '/media/a.wav': wav(10), '/media/b.wav': wav(7, 8000, 660) };
let delayMs = 0;
let server: Server;
let base = '';

/** GET and HEAD with single byte ranges, as media elements ask. */
function serve() {
  server = createServer((req, res) => {
    const body = files[new URL(req.url ?? '/', 'http://x').pathname];
    const answer = () => {
      if (!body) {
        res.writeHead(404).end();
        return;
      }
      const range = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range ?? '');
      let start = 0;
      let end = body.length - 1;
      if (range) {
        start = range[1] === '' ? Math.max(0, body.length - Number(range[2])) : Number(range[1]);
        end = range[1] !== '' && range[2] !== '' ? Math.min(end, Number(range[2])) : end;
        if (start > end) {
          res.writeHead(416, { 'Content-Range': `bytes */${body.length}` }).end();
          return;
        }
      }
      res.writeHead(range ? 206 : 200, {
        'Content-Type': 'audio/wav',
        'Accept-Ranges': 'bytes',
        'Content-Length': end - start + 1,
        ...(range ? { 'Content-Range': `bytes ${start}-${end}/${body.length}` } : {}),
      });
      res.end(req.method === 'HEAD' ? undefined : body.subarray(start, end + 1));
    };
    if (delayMs > 0) setTimeout(answer, delayMs);
    else answer();
  });
  return new Promise<void>((resolve) =>
    server.listen(0, '127.0.0.1', () => {
      base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
      resolve();
    }),
  );
}

/** Two tracks: a.wav at 0 s (10 s long) and b.wav at 3 s (7 s long). */
const project: ProjectView = {
  project: { id: 'p', name: 'Player test', file_path: null, drift_correction: false, temp_dir: null },
  tracks: ['t1', 't2'].map((id, i) => ({
    id,
    project_id: 'p',
    name: id === 't1' ? 'Cam' : 'Rec',
    kind: 'audio',
    source_kind: 'manual',
    source_path: null,
    sort_order: i,
    muted: false,
    volume: 1,
    color: null,
  })),
  clips: [
    ['a', 't1', 0, 10],
    ['b', 't2', 3, 7],
  ].map(([id, trackId, offset, duration]) => ({
    id: id as string,
    track_id: trackId as string,
    file_path: `/media/${id}.wav`,
    display_name: `${id}.wav`,
    kind: 'audio',
    duration_s: duration as number,
    fps_num: null,
    fps_den: null,
    fps_assumed: false,
    sample_rate: 8000,
    channels: 1,
    has_audio: true,
    has_video_preview: false,
    width: 0,
    height: 0,
    sort_order: 0,
    sync_status: 'synced',
    sync_offset_s: offset as number,
    sync_confidence: 20,
    sync_group_id: 'g',
    drift_ppm: null,
    drift_corrected: false,
    drift_audio_path: null,
    drift_error: null,
    prepared: true,
  })),
  warnings: [],
};

let rig: PageRig;
beforeAll(async () => {
  await serve();
  rig = await startRig(['--autoplay-policy=no-user-gesture-required']);
});
afterAll(async () => {
  await rig?.close();
  await new Promise((r) => server?.close(r));
});

/** The page inside a stand-in shell whose media URLs point at the test's server. */
async function openPlayer(shown: ProjectView = project): Promise<{ page: Page; errors: string[] }> {
  const { page, errors } = await openStoredProject(rig, shown, base);
  await page.keyboard.press('p');
  await page.getByRole('region', { name: 'Player' }).waitFor();
  return { page, errors };
}

/** Each hidden element's track, time, and state. */
const elements = (page: Page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('video[data-track]')].map((el) => {
      const v = el as HTMLVideoElement;
      return {
        track: v.dataset.track!,
        time: v.currentTime,
        paused: v.paused,
        muted: v.muted,
        volume: v.volume,
        ready: v.readyState,
      };
    }),
  );

/** Sets the position slider as a user's drag does. */
const seek = (page: Page, seconds: number) =>
  page.getByRole('slider', { name: 'Position' }).evaluate((el, value) => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(el, String(value));
    el.dispatchEvent(new Event('input', { bubbles: true }));
  }, seconds);

const playButton = (page: Page, name: 'Play' | 'Pause') => page.getByRole('button', { name, exact: true });

it('plays two clips in step, takes mute and volume, pauses all on a frame step and ends with no element', async () => {
  const { page, errors } = await openPlayer();
  await playButton(page, 'Play').click();
  // Both tracks sound once the playhead is past b's start at 3 s.
  await page.waitForFunction(
    () => {
      const els = [...document.querySelectorAll('video[data-track]')] as HTMLVideoElement[];
      return els.length === 2 && els.every((v) => !v.paused && v.readyState >= 3) && els[1].currentTime > 0.5;
    },
    undefined,
    { timeout: 15000 },
  );
  // Each element is put back only when it strays from the playhead by more than the tolerance,
  // one ahead and one behind it at most: the two stay within twice that of each other.
  for (let sample = 0; sample < 5; sample++) {
    const [a, b] = await elements(page);
    expect(Math.abs(a.time - (b.time + 3))).toBeLessThan(2 * PLAY_TOLERANCE_S);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  }

  await page
    .getByRole('row', { name: /^Track Rec/ })
    .getByRole('button', { name: 'Mute track' })
    .click();
  await page
    .getByRole('row', { name: /^Track Cam/ })
    .getByRole('slider')
    .press('Home');
  await page.waitForFunction(() => {
    const [a, b] = [...document.querySelectorAll('video[data-track]')] as HTMLVideoElement[];
    return a.volume === 0 && !a.muted && b.muted;
  });

  // A frame step stops playback and puts every element on the playhead.
  await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
  await page.keyboard.press('ArrowRight');
  await playButton(page, 'Play').waitFor();
  await page.waitForFunction(() => {
    const [a, b] = [...document.querySelectorAll('video[data-track]')] as HTMLVideoElement[];
    return a.paused && b.paused && !a.seeking && !b.seeking && Math.abs(a.currentTime - (b.currentTime + 3)) <= 0.002;
  });

  // Play to the end: the playhead rests at 10 s and no element is left.
  await seek(page, 9.7);
  await playButton(page, 'Play').click();
  await playButton(page, 'Pause').waitFor();
  await playButton(page, 'Play').waitFor({ timeout: 15000 });
  expect(await elements(page)).toEqual([]);
  expect(await page.getByRole('slider', { name: 'Position' }).inputValue()).toBe('10');
  expect(errors).toEqual([]);
  await page.close();
});

it('starts playing when every answer of the media server comes a second late', async () => {
  delayMs = 1000;
  try {
    const { page } = await openPlayer();
    await seek(page, 1);
    await playButton(page, 'Play').click();
    await page.waitForFunction(
      () => {
        const v = document.querySelector('video[data-track="t1"]') as HTMLVideoElement | null;
        return v !== null && !v.paused && v.readyState >= 3 && v.currentTime > 1.5;
      },
      undefined,
      { timeout: 15000 },
    );
    const start = (await elements(page))[0].time;
    await page.waitForFunction(
      (t0) => (document.querySelector('video[data-track="t1"]') as HTMLVideoElement).currentTime > t0 + 0.3,
      start,
    );
    await page.close();
  } finally {
    delayMs = 0;
  }
});

it('reaches tracks below the body through the scroll shared by the rows and the canvas', async () => {
  const many: ProjectView = {
    ...project,
    tracks: Array.from({ length: 16 }, (_, i) => ({
      ...project.tracks[0],
      id: `t${i}`,
      name: `Track ${i}`,
      sort_order: i,
    })),
    clips: Array.from({ length: 16 }, (_, i) => ({
      ...project.clips[0],
      id: `c${i}`,
      track_id: `t${i}`,
      display_name: `c${i}.wav`,
    })),
  };
  const { page, errors } = await openPlayer(many);
  const rows = page.getByTestId('track-rows');
  const last = page.getByRole('row', { name: /^Track Track 15 / });
  const bottom = async () => (await rows.boundingBox())!.y + (await rows.boundingBox())!.height;
  expect((await last.boundingBox())!.y).toBeGreaterThan(await bottom());
  await rows.hover();
  await page.mouse.wheel(0, 2000);
  await page.waitForFunction(() => document.querySelector('[data-testid="track-rows"]')!.scrollTop > 0);
  const box = (await last.boundingBox())!;
  expect(box.y + box.height).toBeLessThanOrEqual((await bottom()) + 1);
  // The canvas row beside it holds that track's clip.
  const canvas = (await page.getByRole('img', { name: /^Timeline/ }).boundingBox())!;
  await page.mouse.click(canvas.x + 20, box.y + box.height / 2);
  expect(await page.locator('[role="listbox"] [aria-selected="true"]').textContent()).toMatch(/^c15\.wav/);
  await page.screenshot({ path: join(artifactDir(), 'timeline-scrolled.png') });
  expect(errors).toEqual([]);
  await page.close();
});
