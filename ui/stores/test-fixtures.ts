// Small project views and a fake back-end client for the page's unit tests.
import { vi, type Mock } from 'vitest';
import type { BackendClient } from '../client/backend';
import type { ClipRow, JobKind, ProjectView, ToolStatus, TrackRow } from '../client/contract';

export function track(id: string, over: Partial<TrackRow> = {}): TrackRow {
  return {
    id,
    project_id: 'p',
    name: id,
    kind: 'video',
    source_kind: 'folder',
    source_path: null,
    sort_order: 0,
    muted: false,
    volume: 1,
    color: null,
    ...over,
  };
}

export function clip(id: string, trackId: string, over: Partial<ClipRow> = {}): ClipRow {
  return {
    id,
    track_id: trackId,
    file_path: `/m/${id}.mov`,
    display_name: `${id}.mov`,
    kind: 'video',
    duration_s: 10,
    fps_num: 25,
    fps_den: 1,
    fps_assumed: false,
    sample_rate: 48000,
    channels: 2,
    has_audio: true,
    has_video_preview: true,
    width: 1920,
    height: 1080,
    sort_order: 0,
    sync_status: 'unsynced',
    sync_offset_s: null,
    sync_confidence: null,
    sync_group_id: null,
    drift_ppm: null,
    drift_corrected: false,
    drift_audio_path: null,
    drift_error: null,
    prepared: true,
    ...over,
  };
}

export function view(
  tracks: TrackRow[] = [],
  clips: ClipRow[] = [],
  over: Partial<ProjectView['project']> = {},
): ProjectView {
  return {
    project: { id: 'p', name: 'Untitled', file_path: null, drift_correction: true, temp_dir: null, ...over },
    tracks,
    clips,
    warnings: [],
  };
}

/** FFmpeg as the core finds it on a system that has it. */
export const ffmpegFound: ToolStatus = {
  found: true,
  path: '/usr/bin/ffmpeg',
  version: '6.1',
  source: 'system',
  has_ffprobe: true,
  can_install: false,
  install_source: null,
  install_license: null,
  install_size: null,
};

/** A client whose every method is a mock; start-up answers an empty project. */
export type FakeClient = { [K in keyof BackendClient]: Mock<BackendClient[K]> };

export function fakeClient(over: Partial<BackendClient> = {}): FakeClient {
  const client = {
    projectNew: vi.fn(async () => view()),
    projectGet: vi.fn(async () => view()),
    projectRename: vi.fn(async () => {}),
    projectSetDrift: vi.fn(async () => {}),
    mediaAdd: vi.fn(async () => view()),
    mediaProxyCount: vi.fn(async () => 0),
    trackUpdate: vi.fn(async () => {}),
    trackRemove: vi.fn(async () => {}),
    clipRemove: vi.fn(async () => {}),
    clipPeaks: vi.fn(async () => new Float32Array()),
    syncStart: vi.fn(async () => 'sync-1'),
    jobCancel: vi.fn(async () => true),
    exportStart: vi.fn(async () => 'export-1'),
    exportHistory: vi.fn(async () => []),
    exportClear: vi.fn(async () => {}),
    exportsDir: vi.fn(async () => '/x'),
    cacheInfo: vi.fn(async () => ({ entries: 0, bytes: 0, path: '/c' })),
    cacheClear: vi.fn(async () => {}),
    ffmpegStatus: vi.fn(async () => ({
      found: false,
      path: null,
      version: null,
      source: 'none',
      has_ffprobe: false,
      can_install: false,
      install_source: null,
      install_license: null,
      install_size: null,
    })),
    ffmpegSetPath: vi.fn(),
    ffmpegAuto: vi.fn(),
    ffmpegRemove: vi.fn(),
    ffmpegInstall: vi.fn(async () => 'ff-1'),
    pickFile: vi.fn(async () => null),
    pickMedia: vi.fn(async () => []),
    pickFolders: vi.fn(async () => []),
    revealPath: vi.fn(async () => {}),
    onProgress: vi.fn(async () => () => {}),
    onDone: vi.fn(async () => () => {}),
    onWarning: vi.fn(async () => () => {}),
    onFileDrop: vi.fn(async () => () => {}),
    ...over,
  };
  return client as unknown as FakeClient;
}

/** Running job kinds and whether media may be added meanwhile (null: no job). */
export const ADD_MEDIA_CASES: readonly (readonly [JobKind | null, boolean])[] = [
  [null, true],
  ['prepare', true],
  ['sync', false],
  ['export', false],
  ['ffmpeg', false],
];
