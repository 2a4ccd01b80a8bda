import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { JobDoneEvent, JobProgressEvent } from './contract';
import { createPreviewBackend } from './preview';

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date('2026-03-01T10:00:00Z'));
});
afterEach(() => vi.useRealTimers());

// A preview with recorders of its events, stamped with the fake clock's time.
async function previewWithEvents() {
  const backend = createPreviewBackend();
  const events: { at: number; progress?: JobProgressEvent; done?: JobDoneEvent }[] = [];
  // Times are counted from the preview's creation; a test may move the origin.
  const clock = { origin: Date.now() };
  await backend.onProgress((progress) => events.push({ at: Date.now() - clock.origin, progress }));
  await backend.onDone((done) => events.push({ at: Date.now() - clock.origin, done }));
  return { backend, events, clock };
}

describe('preview jobs', () => {
  it('a sync reports at 200, 550 and 900 ms and ends at 1250 ms with the demo result', async () => {
    const { backend, events, clock } = await previewWithEvents();
    for (let i = 0; i < 3; i++) await backend.mediaAdd('p1', ['/x']);
    await vi.advanceTimersByTimeAsync(2000);
    events.length = 0;
    clock.origin = Date.now();
    const jobId = await backend.syncStart('p1', true);
    expect(jobId).toBe(`sync-${clock.origin}`);
    // Sync results appear only at the end.
    await vi.advanceTimersByTimeAsync(1249);
    expect((await backend.projectGet('p1')).clips.every((c) => c.sync_status === 'unsynced')).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(events.map((e) => e.at)).toEqual([200, 550, 900, 1250]);
    expect(events.slice(0, 3).map((e) => e.progress)).toEqual(
      [1, 2, 3].map((i) => ({
        job_id: jobId,
        kind: 'sync',
        phase: 'sync',
        pct: i / 3,
        message: 'prog.loading',
      })),
    );
    expect(events[3].done).toEqual({ job_id: jobId, kind: 'sync', ok: true, error: null, cancelled: false });

    const clips = Object.fromEntries((await backend.projectGet('p1')).clips.map((c) => [c.id, c]));
    const summary = (id: string) => [
      clips[id].sync_status,
      clips[id].sync_offset_s,
      clips[id].sync_group_id,
      clips[id].sync_confidence,
    ];
    expect(['c1', 'c2', 'c3', 'c4', 'c5', 'c6'].map(summary)).toEqual([
      ['synced', 0, 'g1', 30],
      ['synced', 140, 'g2', 30],
      ['synced', 3.5, 'g1', 30],
      ['too_short', null, null, null],
      ['synced', 138.8, 'g2', 30],
      ['synced', 0, 'g1', 30],
    ]);
    expect([clips.c6.drift_ppm, clips.c6.drift_corrected, clips.c1.drift_ppm]).toEqual([42, true, null]);
  });

  it('a two-message job reports at 200 and 550 ms and ends at 900 ms; cancelling changes nothing', async () => {
    const { backend, events } = await previewWithEvents();
    const jobId = await backend.exportStart('p1', 'premiere', {});
    expect(await backend.jobCancel(jobId)).toBe(true);
    await vi.advanceTimersByTimeAsync(899);
    expect(events.map((e) => [e.at, e.progress?.message, e.progress?.pct])).toEqual([
      [200, 'prog.buildTimeline', 0.5],
      [550, 'prog.buildTimeline', 1],
    ]);
    expect(await backend.exportHistory('p1')).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(events[2]).toEqual({
      at: 900,
      done: { job_id: jobId, kind: 'export', ok: true, error: null, cancelled: false },
    });
  });

  it('an export leaves a newest-first .xml history row under the demo name, and clear empties it', async () => {
    const { backend } = await previewWithEvents();
    await backend.projectRename('p1', 'Renamed');
    await backend.exportStart('p1', 'fcpx', {});
    await vi.advanceTimersByTimeAsync(1000);
    await backend.exportStart('p1', 'audio_files', {});
    await vi.advanceTimersByTimeAsync(1000);
    const history = await backend.exportHistory('p1');
    expect(history.map((h) => h.output_paths[0])).toEqual([
      '/Users/you/Documents/Quillet/Exports/Демо-проєкт_audio_files.xml',
      '/Users/you/Documents/Quillet/Exports/Демо-проєкт_fcpx.xml',
    ]);
    expect(history[0]).toMatchObject({
      project_id: 'p1',
      format: 'audio_files',
      options: '{}',
      status: 'done',
      error: null,
    });
    expect(history[0].created_at).toBe(new Date(Date.parse(history[0].created_at)).toISOString());
    // Callers get copies.
    history[0].status = 'failed';
    expect((await backend.exportHistory('p1'))[0].status).toBe('done');
    await backend.exportClear('p1');
    expect(await backend.exportHistory('p1')).toEqual([]);
  });

  it('the FFmpeg install ends with a managed copy; set path, remove and auto change the status as told', async () => {
    const { backend, events } = await previewWithEvents();
    expect(await backend.ffmpegStatus()).toMatchObject({
      found: false,
      source: 'none',
      can_install: true,
      install_license: 'GPL',
      install_size: '≈ 60 MB',
    });
    await backend.ffmpegInstall();
    await vi.advanceTimersByTimeAsync(900);
    expect(events.map((e) => e.progress?.message ?? e.done?.kind)).toEqual([
      'prog.ffmpegDownload',
      'prog.ffmpegExtract',
      'ffmpeg',
    ]);
    expect(await backend.ffmpegStatus()).toMatchObject({ found: true, version: '9.0.2', source: 'managed' });
    expect(await backend.ffmpegSetPath('/usr/bin/ffmpeg')).toMatchObject({
      found: true,
      path: '/usr/bin/ffmpeg',
      version: '7.1',
      source: 'user',
    });
    expect(await backend.ffmpegAuto()).toMatchObject({ source: 'user' });
    expect(await backend.ffmpegRemove()).toMatchObject({ found: false, path: null, version: null, source: 'none' });
  });
});

describe('preview project', () => {
  it('four adds bring Zoom H6, Камера A, Камера B, then nothing, each replacing warnings and starting a prepare job', async () => {
    const { backend, events } = await previewWithEvents();
    const names: string[][] = [];
    for (let i = 0; i < 4; i++) {
      const view = await backend.mediaAdd('p1', ['/x']);
      names.push(view.tracks.map((t) => `${t.name}:${t.sort_order}`));
      expect(view.warnings).toEqual([
        { code: 'fps_mismatch', message: 'Different frame rates: 25, 29.97', vars: { list: '25, 29.97' } },
      ]);
    }
    expect(names[3]).toEqual(['Zoom H6:0', 'Камера A:1', 'Камера B:2']);
    expect(names.slice(0, 3).map((n) => n.length)).toEqual([1, 2, 3]);
    await vi.advanceTimersByTimeAsync(1250);
    expect(events.filter((e) => e.done).map((e) => e.done!.kind)).toEqual(['prepare', 'prepare', 'prepare', 'prepare']);
    expect(
      events
        .filter((e) => e.progress)
        .slice(0, 3)
        .map((e) => e.progress!.message),
    ).toEqual(['prog.loading', 'prog.loading', 'prog.loading']);
    expect(events.filter((e) => e.progress?.message === 'prog.prepared')).toHaveLength(4);

    const c4 = (await backend.projectGet('p1')).clips.find((c) => c.id === 'c4')!;
    expect(c4).toMatchObject({
      track_id: 't2',
      file_path: '/Volumes/Media/B_0013.MP4',
      fps_num: 30000,
      fps_den: 1001,
      sort_order: 1,
      prepared: true,
      has_video_preview: true,
    });
    const c6 = (await backend.projectGet('p1')).clips.find((c) => c.id === 'c6')!;
    expect(c6).toMatchObject({
      kind: 'audio',
      fps_num: null,
      fps_den: null,
      has_video_preview: false,
      sample_rate: 48000,
      channels: 2,
      width: 1920,
    });
  });

  it('an add onto a track adds nothing; a removed track comes back unsynced at the end', async () => {
    const { backend } = await previewWithEvents();
    await backend.mediaAdd('p1', ['/x']);
    await backend.mediaAdd('p1', ['/x']);
    expect((await backend.mediaAdd('p1', ['/y'], 't3')).clips).toHaveLength(3);
    await backend.trackRemove('t3');
    await backend.clipRemove('c2');
    const view = await backend.mediaAdd('p1', ['/x']);
    // It comes back with sort_order = the number of tracks present; the others keep theirs.
    expect(view.tracks.map((t) => [t.id, t.sort_order])).toEqual([
      ['t1', 1],
      ['t3', 1],
    ]);
    expect(view.clips.map((c) => c.id)).toEqual(['c1', 'c6']);
    await backend.trackUpdate('t1', { name: 'Cam', muted: true, volume: 0.4 });
    await backend.trackUpdate('missing', { name: 'x' });
    expect((await backend.projectGet('p1')).tracks[0]).toMatchObject({ name: 'Cam', muted: true, volume: 0.4 });
    // A new project empties the media but keeps name and drift.
    await backend.projectSetDrift('p1', false);
    const fresh = await backend.projectNew();
    expect(fresh).toMatchObject({
      project: { id: 'p1', name: 'Демо-проєкт', drift_correction: false },
      tracks: [],
      clips: [],
      warnings: [],
    });
  });

  it.each([
    // clip id, duration: 50 pairs per second, floor
    ['c4', 2.4, 120],
    ['c1', 62, 3100],
    ['zz', 1, 50], // unknown clip: one second
  ])('peaks of %s (%s s) have %s pairs', async (clipId, _duration, pairs) => {
    const backend = createPreviewBackend();
    for (let i = 0; i < 3; i++) await backend.mediaAdd('p1', ['/x']);
    const peaks = await backend.clipPeaks('p1', clipId);
    expect(peaks).toBeInstanceOf(Float32Array);
    expect(peaks.length).toBe(2 * pairs);
  });

  it('peaks start from the seeded sequence, as mirrored pairs', async () => {
    const backend = createPreviewBackend();
    await backend.mediaAdd('p1', ['/x']);
    await backend.mediaAdd('p1', ['/x']);
    const peaks = await backend.clipPeaks('p1', 'c1');
    // seed 49 × 7 = 343; p = (343 × 9301 + 49297) mod 233280 = 206900, then 99477 for f = 1.
    const first = 0.15 + 0.75 * Math.abs(Math.sin(343)) * (206900 / 233280);
    const second = 0.15 + 0.75 * Math.abs(Math.sin(1 / 37 + 343)) * (99477 / 233280);
    expect(Array.from(peaks.slice(0, 4))).toEqual([-first, first, -second, second].map(Math.fround));
  });

  it('cache, dialogs and other fixed answers', async () => {
    const backend = createPreviewBackend();
    expect(await backend.cacheInfo()).toEqual({
      entries: 37,
      bytes: 7770000,
      path: '~/Library/Caches/Quillet/analysis',
    });
    await backend.cacheClear();
    expect(await backend.cacheInfo()).toMatchObject({ entries: 0, bytes: 0 });
    expect(await backend.pickFile()).toBe('/opt/homebrew/bin/ffmpeg');
    expect(await backend.pickMedia({ title: 'Media', filterName: 'Media' })).toEqual(['/Volumes/Media/Cam A']);
    expect(await backend.pickFolders('Folder', true)).toEqual(['/Volumes/Media/Zoom']);
    expect(await backend.mediaProxyCount(['/x'])).toBe(0);
    expect(await backend.exportsDir()).toBe('/Users/you/Documents/Quillet/Exports');
    const stop = await backend.onWarning(() => {});
    expect(stop()).toBeUndefined();
  });

  it('drops in the browser report file names and client positions', async () => {
    const backend = createPreviewBackend();
    const onDrop = vi.fn();
    const onHover = vi.fn();
    const stop = await backend.onFileDrop(onDrop, onHover);
    const over = new Event('dragover', { cancelable: true }) as DragEvent;
    Object.assign(over, { clientX: 40, clientY: 12 });
    window.dispatchEvent(over);
    expect(over.defaultPrevented).toBe(true);
    expect(onHover).toHaveBeenLastCalledWith(true, { x: 40, y: 12 });
    window.dispatchEvent(new Event('dragleave'));
    expect(onHover).toHaveBeenLastCalledWith(false, null);
    const drop = new Event('drop', { cancelable: true }) as DragEvent;
    Object.defineProperty(drop, 'dataTransfer', { value: { files: [{ name: 'A001.MOV' }, { name: 'Zoom.wav' }] } });
    Object.assign(drop, { clientX: 5, clientY: 6 });
    window.dispatchEvent(drop);
    expect(drop.defaultPrevented).toBe(true);
    expect(onDrop).toHaveBeenCalledWith(['A001.MOV', 'Zoom.wav'], { x: 5, y: 6 });
    stop();
    window.dispatchEvent(new Event('dragleave'));
    expect(onHover).toHaveBeenCalledTimes(3);
  });
});
