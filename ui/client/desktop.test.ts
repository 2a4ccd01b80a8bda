// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { MEDIA_EXTENSIONS, type BackendClient } from './backend';
import { DRAG_EVENTS } from './bridge';
import { standInBridge } from '../test-support/bridge-stand-in';
import { createDesktopClient } from './desktop';

type Row = [string, (c: BackendClient) => Promise<unknown>, string, Record<string, unknown>];

const commandTable: Row[] = [
  ['projectNew', (c) => c.projectNew(), 'project_new', {}],
  ['projectGet', (c) => c.projectGet('p'), 'project_get', { projectId: 'p' }],
  ['projectRename', (c) => c.projectRename('p', 'Day 1'), 'project_rename', { projectId: 'p', name: 'Day 1' }],
  ['projectSetDrift', (c) => c.projectSetDrift('p', false), 'project_set_drift', { projectId: 'p', enabled: false }],
  // Only a project and paths: the rest defaults, and one call is always one source.
  [
    'mediaAdd defaults',
    (c) => c.mediaAdd('p', ['/a']),
    'media_add',
    { projectId: 'p', paths: ['/a'], targetTrack: null, oneSource: true, defaultName: null, includeProxies: true },
  ],
  [
    'mediaAdd full',
    (c) => c.mediaAdd('p', ['/a', '/b'], 't', 'Source 2', false),
    'media_add',
    {
      projectId: 'p',
      paths: ['/a', '/b'],
      targetTrack: 't',
      oneSource: true,
      defaultName: 'Source 2',
      includeProxies: false,
    },
  ],
  ['mediaProxyCount', (c) => c.mediaProxyCount(['/a']), 'media_proxy_count', { paths: ['/a'] }],
  [
    'trackUpdate',
    (c) => c.trackUpdate('t', { muted: true, volume: 0.5 }),
    'track_update',
    { trackId: 't', patch: { muted: true, volume: 0.5 } },
  ],
  ['trackRemove', (c) => c.trackRemove('t'), 'track_remove', { trackId: 't' }],
  ['clipRemove', (c) => c.clipRemove('c'), 'clip_remove', { clipId: 'c' }],
  ['clipPeaks', (c) => c.clipPeaks('p', 'c'), 'clip_peaks', { projectId: 'p', clipId: 'c' }],
  ['syncStart', (c) => c.syncStart('p', true), 'sync_start', { projectId: 'p', driftCorrection: true }],
  ['jobCancel', (c) => c.jobCancel('j'), 'job_cancel', { jobId: 'j' }],
  [
    'exportStart',
    (c) => c.exportStart('p', 'fcpx', { multicam: true, unsynced_to_end: false }),
    'export_start',
    { projectId: 'p', format: 'fcpx', options: { multicam: true, unsynced_to_end: false } },
  ],
  ['exportHistory', (c) => c.exportHistory('p'), 'export_history', { projectId: 'p' }],
  ['exportClear', (c) => c.exportClear('p'), 'export_clear', { projectId: 'p' }],
  ['exportsDir', (c) => c.exportsDir(), 'exports_dir', {}],
  ['cacheInfo', (c) => c.cacheInfo(), 'cache_info', {}],
  ['cacheClear', (c) => c.cacheClear(), 'cache_clear', {}],
  ['ffmpegStatus', (c) => c.ffmpegStatus(), 'ffmpeg_status', {}],
  ['ffmpegSetPath', (c) => c.ffmpegSetPath('/usr/bin/ffmpeg'), 'ffmpeg_set_path', { path: '/usr/bin/ffmpeg' }],
  ['ffmpegAuto', (c) => c.ffmpegAuto(), 'ffmpeg_auto', {}],
  ['ffmpegRemove', (c) => c.ffmpegRemove(), 'ffmpeg_remove', {}],
  ['ffmpegInstall', (c) => c.ffmpegInstall(), 'ffmpeg_install', {}],
  ['revealPath', (c) => c.revealPath('/x/a.xml'), 'plugin:opener|reveal_item_in_dir', { paths: ['/x/a.xml'] }],
  ['pickFile', (c) => c.pickFile(), 'plugin:dialog|open', { options: { multiple: false, directory: false } }],
  [
    'pickFolders one',
    (c) => c.pickFolders('Choose the source folder (recorder or camera)'),
    'plugin:dialog|open',
    { options: { multiple: false, directory: true, title: 'Choose the source folder (recorder or camera)' } },
  ],
  [
    'pickFolders several',
    (c) => c.pickFolders('Choose the source folder (recorder or camera)', true),
    'plugin:dialog|open',
    { options: { multiple: true, directory: true, title: 'Choose the source folder (recorder or camera)' } },
  ],
  [
    'pickMedia',
    (c) => c.pickMedia({ title: 'Choose media files', filterName: 'Media' }),
    'plugin:dialog|open',
    {
      options: {
        multiple: true,
        directory: false,
        title: 'Choose media files',
        filters: [{ name: 'Media', extensions: [...MEDIA_EXTENSIONS] }],
      },
    },
  ],
];

describe('the media chooser', () => {
  it('filters on the extension table the core accepts, in its order', () => {
    const header = readFileSync(join(__dirname, '..', '..', 'media', 'include', 'media', 'extensions.hpp'), 'utf8');
    const table = [...header.matchAll(/\{"([a-z0-9]+)", MediaKind::/g)].map((m) => m[1]);
    expect(table).toHaveLength(25);
    expect([...MEDIA_EXTENSIONS]).toEqual(table);
  });
});

describe('desktop client commands', () => {
  it.each(commandTable)('%s sends its command with exactly its argument keys', async (_label, run, name, args) => {
    const { bridge, calls } = standInBridge({ otherCommands: 'null' });
    await run(createDesktopClient(bridge));
    expect(calls).toHaveLength(1);
    expect(calls[0].name).toBe(name);
    expect(calls[0].args).toStrictEqual(args);
  });

  it('passes answers through and rejections unchanged', async () => {
    const view = { project: { id: 'p' }, tracks: [], clips: [], warnings: [] };
    const standIn = standInBridge();
    standIn.handle('project_get', () => view);
    standIn.handle('sync_start', () => 'j-1');
    const client = createDesktopClient(standIn.bridge);
    expect(await client.projectGet('p')).toBe(view);
    expect(await client.syncStart('p', true)).toBe('j-1');
    standIn.handle('sync_start', () => Promise.reject('err.job_running'));
    await expect(client.syncStart('p', true)).rejects.toBe('err.job_running');
  });

  it('turns peaks into a 32-bit float array, empty when the clip has none', async () => {
    const { bridge } = standInBridge({ answers: { clip_peaks: [-0.5, 0.25, -1, 1] } });
    const peaks = await createDesktopClient(bridge).clipPeaks('p', 'c');
    expect(peaks).toBeInstanceOf(Float32Array);
    expect(Array.from(peaks)).toEqual([-0.5, 0.25, -1, 1]);
    const { bridge: empty } = standInBridge({ answers: { clip_peaks: [] } });
    expect((await createDesktopClient(empty).clipPeaks('p', 'c')).length).toBe(0);
  });

  it.each([
    ['a single text', '/m/a.mov', ['/m/a.mov'], '/m/a.mov'],
    ['a list', ['/m/a.mov', '/m/b.wav'], ['/m/a.mov', '/m/b.wav'], null],
    ['a cancel', null, [], null],
  ])('dialogs answer %s as lists and single choices', async (_label, answer, list, single) => {
    const { bridge } = standInBridge({ answers: { 'plugin:dialog|open': answer } });
    const client = createDesktopClient(bridge);
    expect(await client.pickMedia({ title: 'Media', filterName: 'Media' })).toEqual(list);
    expect(await client.pickFolders('Folder')).toEqual(list);
    expect(await client.pickFile()).toBe(single);
  });
});

describe('desktop client events', () => {
  it('hands the payload of each core event, and when the core sent it, to its subscriber until unsubscribed', async () => {
    const { bridge, emit: fire } = standInBridge();
    const client = createDesktopClient(bridge);
    const progress = vi.fn();
    const done = vi.fn();
    const warning = vi.fn();
    const stop = await client.onProgress(progress);
    await client.onDone(done);
    await client.onWarning(warning);
    const event = {
      job_id: 'j',
      kind: 'sync',
      phase: 'sync',
      pct: 0.5,
      message: 'prog.compare',
      vars: { done: 1, total: 2 },
    };
    fire('job:progress', event, { emittedAt: 1_700_000_000_000 });
    fire('job:done', { job_id: 'j', kind: 'sync', ok: true, error: null, cancelled: false });
    fire('media:warning', { code: 'needs_ffmpeg_audio', message: 'needs FFmpeg: 2', vars: { n: 2 } });
    expect(progress).toHaveBeenCalledWith(event, { emittedAt: 1_700_000_000_000 });
    expect(done).toHaveBeenCalledTimes(1);
    expect(warning.mock.calls[0][0].vars).toEqual({ n: 2 });
    stop();
    fire('job:progress', event);
    expect(progress).toHaveBeenCalledTimes(1);
  });

  it('reports drops in page pixels at device pixel ratio 2, hover ending first', async () => {
    const { bridge, emit: fire, listenerCount: count } = standInBridge();
    const client = createDesktopClient(bridge, { pixelRatio: () => 2 });
    const order: string[] = [];
    const onDrop = vi.fn(() => order.push('drop'));
    const onHover = vi.fn((hovering: boolean) => order.push(`hover ${hovering}`));
    const stop = await client.onFileDrop(onDrop, onHover);

    fire(DRAG_EVENTS.enter, { paths: ['/m/a.mov'], position: { x: 10, y: 4 } });
    expect(onHover).toHaveBeenLastCalledWith(true, { x: 5, y: 2 });
    fire(DRAG_EVENTS.over, { position: { x: 200, y: 100 } });
    expect(onHover).toHaveBeenLastCalledWith(true, { x: 100, y: 50 });
    fire(DRAG_EVENTS.leave, null);
    expect(onHover).toHaveBeenLastCalledWith(false, null);
    fire(DRAG_EVENTS.drop, { paths: ['/m/a.mov'], position: { x: 200, y: 100 } });
    expect(onDrop).toHaveBeenLastCalledWith(['/m/a.mov'], { x: 100, y: 50 });
    expect(order.slice(-2)).toEqual(['hover false', 'drop']);

    // No paths and no position: an empty list and null.
    fire(DRAG_EVENTS.drop, {});
    expect(onDrop).toHaveBeenLastCalledWith([], null);

    stop();
    expect(Object.values(DRAG_EVENTS).map(count)).toEqual([0, 0, 0, 0]);
  });

  it.each([[0], [undefined], [Number.NaN]])('counts a pixel ratio of %s as 1', async (ratio) => {
    const { bridge, emit: fire } = standInBridge();
    const onDrop = vi.fn();
    await createDesktopClient(bridge, { pixelRatio: () => ratio }).onFileDrop(onDrop, () => {});
    fire(DRAG_EVENTS.drop, { paths: ['/a'], position: { x: 30, y: 7 } });
    expect(onDrop).toHaveBeenCalledWith(['/a'], { x: 30, y: 7 });
  });
});
