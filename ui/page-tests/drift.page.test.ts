// A take whose drift correction is not in effect, as the page shows it after a restart, in headless
// Chromium: a stand-in shell bridge answers the stored project, whose recorder take keeps the reason
// its correction could not be written; an export that shipped a corrected take with its own
// sound, as its end, its warning and the export history tell it; and the clips a sync placed but
// could not make sure of, as its warnings name them.
import { join } from 'node:path';
import { afterAll, beforeAll, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { clip, track, view } from '../stores/test-fixtures';
import { artifactDir, emitTo, openStoredProject, startRig, type PageRig } from './browser';

const reason = 'No space left on device: /home/ana/.cache/Quillet/p';

/** A recorder on the common clock and a second recorder 300 ppm slow whose correction was not written. */
const recorder = {
  kind: 'audio',
  fps_num: null,
  fps_den: null,
  has_video_preview: false,
  sync_status: 'synced',
} as const;
const project = view(
  [track('t1', { name: 'Recorder', kind: 'audio' }), track('t2', { name: 'Recorder B', kind: 'audio', sort_order: 1 })],
  [
    clip('ZOOM0001', 't1', { ...recorder, display_name: 'ZOOM0001.WAV', duration_s: 300, sync_offset_s: 1 }),
    clip('TASCAM_0001', 't2', {
      ...recorder,
      display_name: 'TASCAM_0001.WAV',
      duration_s: 290,
      sync_offset_s: 0,
      sync_confidence: 24,
      drift_ppm: -300,
      drift_error: reason,
    }),
  ],
  { name: 'Drift test' },
);

let rig: PageRig;
beforeAll(async () => {
  rig = await startRig();
});
afterAll(async () => {
  await rig?.close();
});

/** How many pixels of the canvas rectangle (CSS px) lie near each of the named colours. */
function colourCounts(page: Page, rect: { x: number; y: number; w: number; h: number }, properties: string[]) {
  return page.evaluate(
    ({ rect, properties }) => {
      const c = document.querySelector('canvas[role="img"]') as HTMLCanvasElement;
      const ratio = window.devicePixelRatio || 1;
      const data = c
        .getContext('2d')!
        .getImageData(rect.x * ratio, rect.y * ratio, rect.w * ratio, rect.h * ratio).data;
      const style = getComputedStyle(document.documentElement);
      return properties.map((property) => {
        const hex = style.getPropertyValue(property).trim().slice(1);
        const want = [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16));
        let n = 0;
        for (let i = 0; i < data.length; i += 4) if (want.every((v, k) => Math.abs(data[i + k] - v) <= 24)) n++;
        return n;
      });
    },
    { rect, properties },
  );
}

it('marks a take whose drift correction is not in effect, with the reason on hover', async () => {
  const { page, errors } = await openStoredProject(rig, project);
  const toolbar = page.locator('div.h-\\[44px\\]').first();
  await toolbar.getByText('Not drift-corrected: 1').waitFor();

  // The take is first in time: Tab selects it.
  await page.keyboard.press('Tab');
  const line = toolbar.getByText('TASCAM_0001.WAV · 4:50', { exact: false });
  await line.waitFor();
  expect(await line.textContent()).toContain('drift -300 ppm, not corrected');
  expect(await line.textContent()).not.toMatch(/ppm$|ppm ·/);
  await line.hover();
  const hint = page.getByRole('tooltip');
  await hint.waitFor();
  expect(await hint.textContent()).toBe(
    `Drift correction not written: ${reason}. The clip plays its own sound, placed by its middle.`,
  );

  // The drift mark of the take (second row, clip from x 0) is in the warning colour, not the
  // success colour of a corrected take.
  const rowTop = 24 + 72 + 72;
  const plate = { x: 3, y: rowTop + 6 + 60 - 16, w: 14, h: 13 };
  const [warning, success] = await colourCounts(page, plate, ['--color-warning', '--color-success']);
  expect(warning).toBeGreaterThan(6);
  expect(success).toBe(0);

  await page.screenshot({ path: join(artifactDir(), 'drift-uncorrected.png') });
  expect(errors).toEqual([]);
});

it('tells of an export that shipped a take uncorrected: the clip and the cause, in the language of the page', async () => {
  const folder = '/home/ana/.local/share/dev.quillet.desktop/synctemp';
  const note = `Exported without drift correction (No space left on device: ${folder}), placed by the middle: TASCAM_0001.WAV`;
  const corrected = {
    ...project,
    clips: project.clips.map((c) =>
      c.id === 'TASCAM_0001'
        ? { ...c, drift_error: null, drift_corrected: true, drift_audio_path: '/t/c.drift.wav' }
        : c,
    ),
  };
  const { page, errors } = await openStoredProject(
    rig,
    corrected,
    undefined,
    {
      exports_dir: '/home/ana/Dokumente/Quillet/Exports',
      export_history: [
        {
          id: 'e1',
          project_id: corrected.project.id,
          format: 'fcpx',
          options: '{}',
          output_dir: '/home/ana/Dokumente/Quillet/Exports',
          output_paths: ['/home/ana/Dokumente/Quillet/Exports/Drift test.fcpxml'],
          status: 'done',
          error: note,
          created_at: '2026-05-04T10:20:30.000Z',
        },
      ],
    },
    'de',
  );
  await page.keyboard.press('Control+e');
  await page.getByTestId('export-panel').waitFor();
  await emitTo(page, 'media:warning', {
    code: 'export_uncorrected',
    message: note,
    vars: { folder, names: 'TASCAM_0001.WAV', reason: 'core.diskFull' },
  });
  await emitTo(page, 'job:done', { job_id: 'x1', kind: 'export', ok: true, error: null, cancelled: false });
  const cause = `Kein Speicherplatz mehr auf dem Gerät: ${folder}`;
  const shortNote = `Ohne Driftkorrektur exportiert (${cause}), an der Mitte ausgerichtet: TASCAM_0001.WAV`;
  const banner = page.getByRole('status').filter({ hasText: 'Ohne Driftkorrektur exportiert: TASCAM_0001.WAV.' });
  await banner.waitFor();
  expect(await banner.textContent()).toContain(`neu erstellt werden (${cause}), daher`);
  const toast = page.getByRole('status').filter({ hasText: shortNote });
  await toast.waitFor();
  const history = page.getByRole('grid', { name: 'Exportverlauf' });
  expect(await history.getByRole('gridcell').filter({ hasText: shortNote }).count()).toBe(1);
  // No internal name and no English.
  const shown = (await page.locator('body').innerText()).split('\n');
  expect(shown.filter((l) => /\.part|drift\.wav|No space|placed by/.test(l))).toEqual([]);
  await page.screenshot({ path: join(artifactDir(), 'drift-export-uncorrected-de.png') });
  expect(errors).toEqual([]);
});

it('names the clips a sync could not make sure of, in the language of the page, three at a time', async () => {
  const { page, errors } = await openStoredProject(
    rig,
    project,
    undefined,
    { export_history: [], exports_dir: '/home/ana/Dokumente/Quillet/Exports' },
    'de',
  );
  await page.getByText('Ohne Driftkorrektur: 1').waitFor();
  const warnings = [
    { code: 'take_broken', list: 'TASCAM_0001.WAV [Recorder B] 23:00 +20.00 s' },
    { code: 'drift_unaligned', list: 'TASCAM_0001.WAV [Recorder B]' },
    { code: 'drift_unmeasured', list: 'C0004.MP4 [Day 2/Card 1], C0005.MP4 [Day 2/Card 1]' },
    { code: 'group_apart', list: 'MVI_0004.MP4 [CamA], VID_0003.MP4 [Phone], ZOOM0003.WAV [Recorder]' },
  ];
  for (const w of warnings)
    await emitTo(page, 'media:warning', { code: w.code, message: `English ${w.code}`, vars: { list: w.list } });
  await emitTo(page, 'job:done', { job_id: 's1', kind: 'sync', ok: true, error: null, cancelled: false });
  const broken = page.getByRole('status').filter({ hasText: 'Keine durchgehende Aufnahme, ihr Ton springt' });
  await broken.waitFor();
  expect(await broken.textContent()).toContain('TASCAM_0001.WAV [Recorder B] 23:00 +20.00 s');
  await page.getByRole('status').filter({ hasText: 'keine Ausrichtung ihres Tons gefunden' }).waitFor();
  await page.getByRole('status').filter({ hasText: 'konnte nicht gemessen werden' }).waitFor();
  // The fourth waits behind the three shown, counted.
  expect(await page.getByRole('status').filter({ hasText: 'Nur untereinander synchronisiert' }).count()).toBe(0);
  await page.getByText('… und 1 weitere').waitFor();
  expect((await page.locator('body').innerText()).split('\n').filter((l) => /English/.test(l))).toEqual([]);
  await page.screenshot({ path: join(artifactDir(), 'sync-unsure-de.png') });
  // Closing one shows the next.
  await broken.getByRole('button').last().click();
  await page.getByRole('status').filter({ hasText: 'Nur untereinander synchronisiert' }).waitFor();
  expect(errors).toEqual([]);
});
