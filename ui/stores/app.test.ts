import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { BackendClient } from '../client/backend';
import type { JobDoneEvent, ProjectView } from '../client/contract';
import { clipStart, createAppStore, guessProjectName, mergeWarnings, timelineDuration } from './app';
import { keepUnchangedRows } from './project-helpers';
import { settingsStore } from './settings';
import { clip, fakeClient, track, view } from './test-fixtures';

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  settingsStore.getState().setLang('en');
});

async function started(client: BackendClient) {
  const store = createAppStore(async () => client);
  await store.getState().init();
  return store;
}
const done = (over: Partial<JobDoneEvent>): JobDoneEvent => ({
  job_id: 'j',
  kind: 'sync',
  ok: true,
  error: null,
  cancelled: false,
  ...over,
});
const texts = (store: Awaited<ReturnType<typeof started>>) =>
  store.getState().toasts.map((t) => `${t.kind}: ${t.text}`);

describe('start-up', () => {
  it('runs once however often init is called, and subscribes everything', async () => {
    const client = fakeClient();
    const store = createAppStore(async () => client);
    await Promise.all([store.getState().init(), store.getState().init(), store.getState().init()]);
    expect(client.projectNew).toHaveBeenCalledTimes(1);
    for (const m of ['onProgress', 'onDone', 'onWarning', 'onFileDrop', 'ffmpegStatus'] as const)
      expect(client[m]).toHaveBeenCalledTimes(1);
    expect(store.getState().view?.project.name).toBe('Untitled');
  });

  it('a failing project_new rejects start-up and later calls get the same rejection', async () => {
    const client = fakeClient({ projectNew: vi.fn(async () => Promise.reject('database is locked')) });
    const store = createAppStore(async () => client);
    await expect(store.getState().init()).rejects.toBe('database is locked');
    await expect(store.getState().init()).rejects.toBe('database is locked');
    expect(client.onProgress).not.toHaveBeenCalled();
  });
});

describe('job end', () => {
  const synced = (id: string, status: 'synced' | 'by_clock' | 'failed' | 'too_short' | 'no_audio') =>
    clip(id, 't1', { sync_status: status, sync_offset_s: status === 'synced' || status === 'by_clock' ? 0 : null });

  it.each([
    // kind and outcome, re-read view, expected toast, expected step
    ['cancelled sync', done({ cancelled: true, ok: false }), view(), 'info: Task cancelled', 'add'],
    [
      'failed with a key',
      done({ ok: false, error: 'err.internal' }),
      view(),
      expect.stringMatching(/^danger: Something went wrong inside Quillet/),
      'add',
    ],
    ['failed without text', done({ ok: false, error: '' }), view(), 'danger: The task failed', 'add'],
    [
      'failed with plain text',
      done({ ok: false, error: 'Unknown export format: vegas' }),
      view(),
      'danger: Unknown export format: vegas',
      'add',
    ],
    [
      'prepare, one track',
      done({ kind: 'prepare' }),
      view([track('t1')]),
      'success: Media ready. Synchronization needs at least one more track',
      'sync',
    ],
    [
      'prepare, two tracks',
      done({ kind: 'prepare' }),
      view([track('t1'), track('t2')]),
      'success: Media ready — press “Synchronize”',
      'sync',
    ],
    [
      'sync, 5 of 7 placed',
      done({}),
      view(
        [],
        [
          synced('a', 'synced'),
          synced('b', 'synced'),
          synced('c', 'synced'),
          synced('d', 'by_clock'),
          synced('e', 'by_clock'),
          synced('f', 'failed'),
          synced('g', 'too_short'),
        ],
      ),
      'info: Synced: 5 of 7 · unsynced: 2',
      'export',
    ],
    [
      'sync, all placed',
      done({}),
      view([], [synced('a', 'synced'), synced('b', 'no_audio')]),
      'success: All clips synced · 1/2',
      'export',
    ],
    ['sync, nothing placed', done({}), view([], [synced('a', 'no_audio')]), 'success: All clips synced · 0/1', 'sync'],
    ['export', done({ kind: 'export' }), view(), 'success: Export ready', 'add'],
    ['ffmpeg', done({ kind: 'ffmpeg' }), view(), 'success: FFmpeg installed', 'add'],
  ])('%s', async (_label, event, reread, toast, step) => {
    const client = fakeClient({ projectGet: vi.fn(async () => reread) });
    const store = await started(client);
    store
      .getState()
      .onJobProgress({ job_id: 'j', kind: event.kind, phase: 'x', pct: 0.5, message: 'prog.loading', vars: null });
    await store.getState().onJobDone(event);
    expect(store.getState().view).toEqual(reread);
    expect(store.getState().job).toBeNull();
    expect(texts(store)).toEqual([toast]);
    expect(store.getState().step).toBe(step);
    if (event.kind === 'export') expect(client.exportHistory).toHaveBeenCalled();
    if (event.kind === 'ffmpeg') expect(client.ffmpegStatus).toHaveBeenCalledTimes(2);
  });

  it('another job ending leaves the running job shown', async () => {
    const store = await started(fakeClient());
    store.getState().onJobProgress({
      job_id: 'prep',
      kind: 'prepare',
      phase: 'prepare',
      pct: 0.2,
      message: 'prog.analyze',
      vars: { done: 0, total: 3 },
    });
    await store.getState().onJobDone(done({ job_id: 'ff', kind: 'ffmpeg' }));
    expect(store.getState().job?.id).toBe('prep');
  });

  it('a cancel the core refuses as too late says so, and the job then ends as it ends', async () => {
    const client = fakeClient({ jobCancel: vi.fn(async () => false) });
    const store = await started(client);
    store
      .getState()
      .onJobProgress({ job_id: 'j', kind: 'export', phase: 'export', pct: 1, message: 'prog.writeFile', vars: null });
    await store.getState().cancelJob();
    expect(client.jobCancel).toHaveBeenCalledWith('j');
    await store.getState().onJobDone(done({ kind: 'export' }));
    expect(texts(store)).toEqual([
      'info: Too late to cancel — the task had already done its work',
      'success: Export ready',
    ]);
  });

  it('a failed re-read still ends the job, keeps the old view and says why', async () => {
    const client = fakeClient();
    const store = await started(client);
    const before = store.getState().view;
    client.projectGet.mockImplementation(async () => Promise.reject('err.job_running'));
    store
      .getState()
      .onJobProgress({ job_id: 'j', kind: 'sync', phase: 'sync', pct: 0.9, message: 'prog.compare', vars: null });
    await store.getState().onJobDone(done({}));
    expect(store.getState().job).toBeNull();
    expect(store.getState().view).toBe(before);
    expect(texts(store)).toEqual(['danger: Another task is still running']);
    expect(store.getState().step).toBe('add');
  });
});

describe('adding media', () => {
  it('asks about proxies first, then adds with the answer and names the project from the folder', async () => {
    const added = view([
      track('t1', { source_path: '/home/u/Shoots/Wedding/CamA' }),
      track('t2', { source_path: '/home/u/Shoots/Wedding/Zoom' }),
    ]);
    added.warnings = [{ code: 'needs_ffmpeg', message: 'Files that need FFmpeg: 1', vars: { n: 1 } }];
    const client = fakeClient({ mediaProxyCount: vi.fn(async () => 4), mediaAdd: vi.fn(async () => added) });
    const store = await started(client);
    await store.getState().addMedia(['/home/u/Shoots/Wedding'], null);
    expect(store.getState().pendingProxies).toEqual({ paths: ['/home/u/Shoots/Wedding'], target: null, n: 4 });
    expect(client.mediaAdd).not.toHaveBeenCalled();
    store.getState().answerProxies(false);
    expect(store.getState().pendingProxies).toBeNull();
    await vi.runAllTimersAsync();
    expect(client.mediaAdd).toHaveBeenCalledWith('p', ['/home/u/Shoots/Wedding'], null, 'Source 1', false);
    expect(store.getState().warnings.map((w) => w.code)).toEqual(['needs_ffmpeg']);
    expect(client.projectRename).toHaveBeenCalledWith('p', 'Wedding');
    expect(store.getState().view?.project.name).toBe('Wedding');
    expect(store.getState().nameIsAuto).toBe(true);
  });

  it('a failing proxy count asks nothing and adds proxies too; the default name follows the language', async () => {
    const client = fakeClient({ mediaProxyCount: vi.fn(async () => Promise.reject('boom')) });
    const store = await started(client);
    settingsStore.getState().setLang('de');
    await store.getState().addMedia(['/a.mov'], 't9');
    expect(client.mediaAdd).toHaveBeenCalledWith('p', ['/a.mov'], 't9', 'Quelle 1', true);
    expect(store.getState().pendingProxies).toBeNull();
  });

  it('a failing import keeps view, warnings and step, and shows one danger toast', async () => {
    const client = fakeClient({ mediaAdd: vi.fn(async () => Promise.reject('No space left on device')) });
    const store = await started(client);
    store.getState().setStep('export');
    const before = store.getState().view;
    await store.getState().addMedia(['/a.mov']);
    expect([store.getState().view, store.getState().step]).toEqual([before, 'export']);
    expect(texts(store)).toEqual(['danger: No space left on device']);
  });

  it('a user rename ends automatic naming', async () => {
    const named = view([track('t1', { source_path: '/Volumes/Day2/CamA' })]);
    const client = fakeClient({ mediaAdd: vi.fn(async () => named) });
    const store = await started(client);
    await store.getState().renameProject('Mine');
    expect(store.getState().nameIsAuto).toBe(false);
    await store.getState().addMedia(['/Volumes/Day2/CamA']);
    expect(client.projectRename).toHaveBeenCalledTimes(1);
  });
});

describe('store actions', () => {
  it('sync starts with the drift flag and moves to the sync step; a refusal is a danger toast', async () => {
    const client = fakeClient({ projectNew: vi.fn(async () => view([], [], { drift_correction: false })) });
    const store = await started(client);
    await store.getState().sync();
    expect(client.syncStart).toHaveBeenCalledWith('p', false);
    expect(store.getState().step).toBe('sync');
    store.getState().setStep('add');
    client.syncStart.mockImplementation(async () => Promise.reject('err.job_running'));
    await store.getState().sync();
    expect(store.getState().step).toBe('add');
    expect(texts(store)).toEqual(['danger: Another task is still running']);
  });

  it('shows a sync from its answer, and lays its bar out by its own events from the first on', async () => {
    const store = await started(
      fakeClient({ projectNew: vi.fn(async () => view([], [], { drift_correction: false })) }),
    );
    await store.getState().sync();
    expect(store.getState().job).toMatchObject({ id: 'sync-1', kind: 'sync', pct: 0, message: 'prog.loading' });
    const progress = (phase: string, pct: number) => ({
      name: 'job:progress' as const,
      payload: { job_id: 'sync-1', kind: 'sync' as const, phase, pct, message: 'prog.compare', vars: null },
    });
    // It began by analysing clips: the analysis takes the first half of the bar, the comparison the rest.
    store.getState().onCoreEvents([progress('prepare', 1), progress('sync', 0.5)]);
    expect(store.getState().job?.pct).toBe(0.75);
  });

  it.each([
    // requested zoom, anchor, scroll before, zoom after, scroll after
    [1000, undefined, 0, 400, 0],
    [0.01, undefined, 0, 0.05, 0],
    [24, 100, 50, 24, 200], // t = (50 + 100) / 12 = 12.5 s stays under the anchor
    [6, 300, 0, 6, 0], // would need a negative scroll
  ])(
    'setZoom(%s, %s) from scroll %s gives zoom %s and scroll %s',
    async (zoom, anchor, scroll, zoomAfter, scrollAfter) => {
      const store = await started(fakeClient());
      store.getState().setScroll(scroll);
      store.getState().setZoom(zoom, anchor);
      expect([store.getState().zoom, store.getState().scrollX]).toEqual([zoomAfter, scrollAfter]);
    },
  );

  describe('on a measured canvas', () => {
    // A 100 s timeline on a canvas 1024 px wide: the whole of it at 10 px/s.
    const shoot = view(
      [track('t1')],
      [
        clip('a', 't1', { sync_offset_s: 0, duration_s: 60, sync_status: 'synced' }),
        clip('b', 't1', { sync_offset_s: 60, duration_s: 40, sync_status: 'synced' }),
      ],
    );
    async function measured(over: Record<string, unknown> = {}) {
      const store = await started(fakeClient());
      store.setState({ view: shoot, ...over });
      store.getState().setCanvasWidth(1024);
      return store;
    }
    const at = (store: Awaited<ReturnType<typeof measured>>) => [store.getState().zoom, store.getState().scrollX];

    it('zooming out stops where the whole timeline fills the width, and the view never stays past its end', async () => {
      const store = await measured({ zoom: 40, scrollX: 2900 });
      store.getState().setZoom(20);
      expect(at(store)).toEqual([20, 2000 + 120 - 1024]);
      store.getState().setZoom(1);
      expect(at(store)).toEqual([10, 0]);
      // Zoomed out further by an earlier, wider canvas: zooming out leaves it; zooming in works.
      store.setState({ zoom: 5 });
      store.getState().setZoom(4);
      expect(store.getState().zoom).toBe(5);
      store.getState().setZoom(6.25);
      expect(store.getState().zoom).toBe(6.25);
    });

    it.each([
      // state before, zoom → zoom and scroll after; the x kept in place
      // x 200
      ['the playhead on screen', { zoom: 20, scrollX: 400, playhead: 30 }, 40, [40, 1000]],
      // the middle of b's visible part, x 800 to 1024: x 912
      ['the selection with the playhead off screen', { zoom: 20, scrollX: 400, selectedClipId: 'b' }, 40, [40, 1712]],
      // x 512
      ['the centre with neither on screen', { zoom: 20, playhead: 80, selectedClipId: 'b' }, 40, [40, 512]],
    ])('zooming by keys keeps %s in place', async (_name, before, zoom, after) => {
      const store = await measured(before);
      store.getState().zoomTo(zoom);
      expect(at(store)).toEqual(after);
    });

    it('fit fills the width; a view showing the whole timeline keeps showing it as the width changes', async () => {
      const store = await measured({ zoom: 30, scrollX: 500 });
      store.getState().setCanvasWidth(664); // the export panel opens: the view was not fitted
      expect(at(store)).toEqual([30, 500]);
      store.getState().fitTimeline();
      expect(at(store)).toEqual([6.4, 0]);
      store.getState().setCanvasWidth(1024); // the panel closes
      expect(at(store)).toEqual([10, 0]);
    });
  });

  it('toasts stand in order, danger for 8 s and the others for 4 s, numbered from 1', async () => {
    const store = await started(fakeClient());
    store.getState().toast('danger', 'a');
    store.getState().toast('info', 'b');
    store.getState().toast('success', 'c');
    expect(store.getState().toasts.map((t) => t.id)).toEqual([1, 2, 3]);
    vi.advanceTimersByTime(3999);
    expect(store.getState().toasts).toHaveLength(3);
    vi.advanceTimersByTime(1);
    expect(store.getState().toasts.map((t) => t.text)).toEqual(['a']);
    vi.advanceTimersByTime(4000);
    expect(store.getState().toasts).toEqual([]);
  });

  it('solo mutes the others track by track, and unmutes all when already soloed', async () => {
    const client = fakeClient({ projectNew: vi.fn(async () => view([track('a'), track('b'), track('c')])) });
    const store = await started(client);
    await store.getState().soloTrack('b');
    expect(client.trackUpdate.mock.calls).toEqual([
      ['a', { muted: true }],
      ['b', { muted: false }],
      ['c', { muted: true }],
    ]);
    client.trackUpdate.mockClear();
    await store.getState().soloTrack('b');
    expect(client.trackUpdate.mock.calls).toEqual([
      ['a', { muted: false }],
      ['b', { muted: false }],
      ['c', { muted: false }],
    ]);
    expect(store.getState().view?.tracks.map((t) => t.muted)).toEqual([false, false, false]);
    // A failure stops it at that track.
    client.trackUpdate.mockClear();
    client.trackUpdate.mockImplementationOnce(async () => {}).mockImplementationOnce(async () => Promise.reject('x'));
    await store.getState().soloTrack('c');
    expect(client.trackUpdate).toHaveBeenCalledTimes(2);
  });

  it('stepFrames uses the first complete frame rate, stops playback and never goes below 0', async () => {
    const clips = [clip('a', 't', { fps_num: 25, fps_den: 0 }), clip('b', 't', { fps_num: 24, fps_den: 1 })];
    const store = await started(fakeClient({ projectNew: vi.fn(async () => view([track('t')], clips)) }));
    store.getState().setPlaying(true);
    store.getState().stepFrames(5);
    expect(store.getState().playhead).toBeCloseTo(5 / 24, 12);
    expect(store.getState().playing).toBe(false);
    store.getState().stepFrames(-200);
    expect(store.getState().playhead).toBe(0);
    const audio = await started(
      fakeClient({
        projectNew: vi.fn(async () => view([track('t')], [clip('a', 't', { fps_num: null, fps_den: null })])),
      }),
    );
    audio.getState().stepFrames(1);
    expect(audio.getState().playhead).toBeCloseTo(1 / 30, 12);
  });

  it('jumpUnsynced walks unsynced clips by start and wraps; without any it says all are synced', async () => {
    const clips = [
      clip('late', 't1', { sync_status: 'failed', sort_order: 1 }), // starts at 11 s
      clip('ok', 't1', { sync_status: 'synced', sync_offset_s: 3, sort_order: 0 }),
      clip('early', 't2', { sync_status: 'too_short' }), // starts at 0
    ];
    const store = await started(fakeClient({ projectNew: vi.fn(async () => view([track('t1'), track('t2')], clips)) }));
    store.getState().jumpUnsynced(1);
    expect([store.getState().selectedClipId, store.getState().playhead]).toEqual(['early', 0]);
    store.getState().jumpUnsynced(1);
    expect([store.getState().selectedClipId, store.getState().playhead]).toEqual(['late', 11]);
    store.getState().jumpUnsynced(1);
    expect(store.getState().selectedClipId).toBe('early');
    store.getState().select(null);
    store.getState().jumpUnsynced(-1);
    expect(store.getState().selectedClipId).toBe('late');

    const clean = await started(fakeClient({ projectNew: vi.fn(async () => view([track('t1')], [clips[1]])) }));
    clean.getState().select('ok');
    clean.getState().jumpUnsynced(1);
    expect(clean.getState().selectedClipId).toBe('ok');
    expect(texts(clean)).toEqual(['info: All clips are synced']);
  });

  it('removal asks with the name, clears the selection on confirm and stays open on failure', async () => {
    const v = view([track('t1'), track('t2', { name: 'Zoom' })], [clip('c1', 't1')]);
    const client = fakeClient({ projectNew: vi.fn(async () => v) });
    const store = await started(client);
    store.getState().select('c1');
    store.getState().askRemove('track', 't2');
    expect(store.getState().pendingRemove).toEqual({ kind: 'track', id: 't2', name: 'Zoom' });
    client.trackRemove.mockImplementationOnce(async () => Promise.reject('locked'));
    await store.getState().confirmRemove();
    expect(store.getState().pendingRemove).not.toBeNull();
    await store.getState().confirmRemove();
    expect(client.trackRemove).toHaveBeenLastCalledWith('t2');
    expect([store.getState().pendingRemove, store.getState().selectedClipId]).toEqual([null, null]);
    store.getState().askRemove('clip', 'gone');
    expect(store.getState().pendingRemove?.name).toBe('');
  });

  it('drops go to the track under the pointer or to a new source', async () => {
    const client = fakeClient();
    const store = await started(client);
    document.body.innerHTML = '<div data-drop-track="t7"><span id="name">Cam</span></div>';
    document.elementFromPoint = vi.fn((x: number) => (x < 100 ? document.getElementById('name') : document.body));
    store.getState().onDragHover(true, { x: 10, y: 10 });
    expect([store.getState().dragOver, store.getState().dragTarget]).toEqual([true, 't7']);
    store.getState().onDragHover(false, null);
    expect([store.getState().dragOver, store.getState().dragTarget]).toEqual([false, null]);
    await store.getState().onDrop(['/a.mov'], { x: 10, y: 10 });
    await store.getState().onDrop(['/b.mov'], { x: 500, y: 10 });
    await store.getState().onDrop(['/c.mov'], null);
    expect(client.mediaAdd.mock.calls.map((c) => c[2])).toEqual(['t7', null, null]);
  });
});

describe('project helpers', () => {
  it.each([
    // what the core sends back, which lists the current view's stay
    ['the same rows, as new objects', (v: ProjectView) => v, ['clips', 'tracks']],
    [
      'a clip synced',
      (v: ProjectView) => ({ ...v, clips: [v.clips[0], { ...v.clips[1], sync_offset_s: 3 }] }),
      ['tracks'],
    ],
    ['a track muted', (v: ProjectView) => ({ ...v, tracks: [{ ...v.tracks[0], muted: true }] }), ['clips']],
    ['a clip removed', (v: ProjectView) => ({ ...v, clips: v.clips.slice(1) }), ['tracks']],
    ['another project', (v: ProjectView) => ({ ...v, project: { ...v.project, id: 'q' } }), []],
  ] as const)('a re-read keeps the lists it brings back unchanged: %s', (_label, change, kept) => {
    const rows = () => view([track('t')], [clip('a', 't'), clip('b', 't')], { name: 'Shoot' });
    const current = rows();
    const fresh = change(JSON.parse(JSON.stringify(rows())) as ProjectView);
    const next = keepUnchangedRows(current, fresh);
    expect(next).toEqual(fresh);
    for (const list of ['clips', 'tracks'] as const)
      expect(next[list] === current[list]).toBe((kept as readonly string[]).includes(list));
    expect(keepUnchangedRows(null, fresh)).toBe(fresh);
  });

  it('clipStart lays unsynced clips end to end with 1 s gaps, by sort order', () => {
    const clips = [
      clip('third', 't', { sort_order: 2 }),
      clip('first', 't', { sort_order: 0, duration_s: 10 }),
      clip('second', 't', { sort_order: 1, duration_s: 5, sync_status: 'synced', sync_offset_s: 100 }),
      clip('other', 'u', { duration_s: 3 }),
    ];
    expect(clips.map((c) => clipStart(c, clips))).toEqual([17, 0, 100, 0]);
    expect(timelineDuration(clips)).toBe(105);
    expect(timelineDuration([])).toBe(0);
  });

  it.each([
    // track sources (source_path, else the first clip's folder), expected name
    [['/Volumes/Media/Wedding/CamA', '/Volumes/Media/Wedding/Zoom'], 'Wedding'],
    [['/Volumes/CARD'], null], // a card mounted right below Volumes
    [['/Volumes/Media/CamA'], 'Media'],
    [['/Users/anna/CamA', '/Users/anna/Zoom'], null], // the account's home
    [['/home/anna/CamA'], null],
    [['/media/anna/CARD'], null],
    [['/run/media/anna/CARD'], null],
    [['/mnt/CARD'], null],
    [['/home/anna/Shoots/CamA'], 'Shoots'],
    [['/mnt/raid/Day1/A', '/mnt/raid/Day1/B'], 'Day1'],
    [['C:\\Shoots\\Day1\\A', 'C:\\Shoots\\Day1\\B'], 'Day1'],
    [['/a/x/CamA', '/b/x/Zoom'], null], // nothing in common
    [[], null],
    [['file:/srv/Shoot/cam/a.mov'], 'Shoot'], // a track without source path uses its clip's folder
  ])('guessProjectName of %j is %s', (sources, expected) => {
    const tracks = sources.map((s, i) => track(`t${i}`, { source_path: s.startsWith('file:') ? null : s }));
    const clips = sources.map((s, i) => clip(`c${i}`, `t${i}`, { file_path: s.replace('file:', '') }));
    expect(guessProjectName(view(tracks, clips))).toBe(expected);
  });

  it('mergeWarnings replaces a known code in place and appends new ones', () => {
    const w = (code: string, message: string) => ({ code, message, vars: null });
    expect(mergeWarnings([w('a', '1'), w('b', '1')], [w('b', '2'), w('c', '1'), w('a', '3')])).toEqual([
      w('a', '3'),
      w('b', '2'),
      w('c', '1'),
    ]);
  });
});
