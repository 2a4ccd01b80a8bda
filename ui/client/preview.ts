// The browser preview double of the back-end client: a demo project in memory whose jobs tick
// on timers as the core's do. Times are milliseconds, durations seconds. Used only outside the shell.
import type { BackendClient, DropCallback, HoverCallback } from './backend';
import type {
  ClipRow,
  ExportRow,
  JobDoneEvent,
  JobKind,
  JobProgressEvent,
  ProjectView,
  SyncStatus,
  ToolStatus,
  TrackRow,
} from './contract';

/** Delay from a demo job's start to its first message. */
export const PREVIEW_FIRST_MESSAGE_MS = 200;
/** Delay between a demo job's messages, and from its last message to its end. */
export const PREVIEW_MESSAGE_INTERVAL_MS = 350;
/** Bytes per cache entry in the demo's cache statistics. */
const CACHE_ENTRY_BYTES = 210000;
const EXPORTS_DIR = '/Users/you/Documents/Quillet/Exports';
const DEMO_PROJECT_NAME = 'Демо-проєкт';

interface DemoClip {
  id: string;
  name: string;
  kind: 'video' | 'audio';
  duration_s: number;
}
interface DemoTrack {
  id: string;
  name: string;
  kind: 'video' | 'audio';
  source_kind: TrackRow['source_kind'];
  source_path: string;
  clips: DemoClip[];
}

const DEMO_TRACKS: DemoTrack[] = [
  {
    id: 't1',
    name: 'Камера A',
    kind: 'video',
    source_kind: 'folder',
    source_path: '/Volumes/Media/Cam A',
    clips: [
      { id: 'c1', name: 'A001_C003.MOV', kind: 'video', duration_s: 62 },
      { id: 'c2', name: 'A001_C004.MOV', kind: 'video', duration_s: 48 },
    ],
  },
  {
    id: 't2',
    name: 'Камера B',
    kind: 'video',
    source_kind: 'card_dcim',
    source_path: '/Volumes/Media/Cam B',
    clips: [
      { id: 'c3', name: 'B_0012.MP4', kind: 'video', duration_s: 55 },
      { id: 'c4', name: 'B_0013.MP4', kind: 'video', duration_s: 2.4 },
      { id: 'c5', name: 'B_0014.MP4', kind: 'video', duration_s: 50 },
    ],
  },
  {
    id: 't3',
    name: 'Zoom H6',
    kind: 'audio',
    source_kind: 'folder',
    source_path: '/Volumes/Media/Zoom',
    clips: [{ id: 'c6', name: 'ZOOM0001.WAV', kind: 'audio', duration_s: 130 }],
  },
];
/** The order in which successive adds bring the demo tracks. */
const ADD_ORDER = ['t3', 't1', 't2'];

/** The demo synchronisation result by clip id. */
const DEMO_SYNC: Record<string, { status: SyncStatus; offset: number | null; group: string | null }> = {
  c1: { status: 'synced', offset: 0, group: 'g1' },
  c3: { status: 'synced', offset: 3.5, group: 'g1' },
  c6: { status: 'synced', offset: 0, group: 'g1' },
  c4: { status: 'too_short', offset: null, group: null },
  c2: { status: 'synced', offset: 140, group: 'g2' },
  c5: { status: 'synced', offset: 138.8, group: 'g2' },
};

function demoTrackRow(track: DemoTrack, sortOrder: number): TrackRow {
  return {
    id: track.id,
    project_id: 'p1',
    name: track.name,
    kind: track.kind,
    source_kind: track.source_kind,
    source_path: track.source_path,
    sort_order: sortOrder,
    muted: false,
    volume: 1,
    color: null,
  };
}

function demoClipRow(track: DemoTrack, clip: DemoClip, sortOrder: number): ClipRow {
  const video = clip.kind === 'video';
  return {
    id: clip.id,
    track_id: track.id,
    file_path: `/Volumes/Media/${clip.name}`,
    display_name: clip.name,
    kind: clip.kind,
    duration_s: clip.duration_s,
    fps_num: video ? 30000 : null,
    fps_den: video ? 1001 : null,
    fps_assumed: false,
    sample_rate: 48000,
    channels: 2,
    has_audio: true,
    has_video_preview: video,
    width: 1920,
    height: 1080,
    sort_order: sortOrder,
    sync_status: 'unsynced',
    sync_offset_s: null,
    sync_confidence: null,
    sync_group_id: null,
    drift_ppm: null,
    drift_corrected: false,
    drift_audio_path: null,
    drift_error: null,
    prepared: true,
  };
}

/** The peaks the demo draws for a clip: 50 (min, max) pairs per second from a seeded sequence. */
export function demoPeaks(clipId: string, duration_s: number): Float32Array {
  const seed = (clipId.charCodeAt(1) || 0) * 7;
  const pairs = Math.max(0, Math.floor(duration_s * 50));
  const out = new Float32Array(2 * pairs);
  let p = seed;
  for (let f = 0; f < pairs; f++) {
    p = (p * 9301 + 49297) % 233280;
    const v = 0.15 + 0.75 * Math.abs(Math.sin(f / 37 + seed)) * (p / 233280);
    out[2 * f] = -v;
    out[2 * f + 1] = v;
  }
  return out;
}

const copy = <T>(value: T): T => JSON.parse(JSON.stringify(value)) as T;

/** What the demo's methods share: the project, the export history, the cache and the tools. */
interface PreviewState {
  view: ProjectView;
  history: ExportRow[];
  cacheEntries: number;
  tools: ToolStatus;
  progressSubscribers: Set<(event: JobProgressEvent) => void>;
  doneSubscribers: Set<(event: JobDoneEvent) => void>;
}

/** The state a fresh double starts from. */
function previewState(): PreviewState {
  return {
    view: {
      project: { id: 'p1', name: DEMO_PROJECT_NAME, file_path: null, drift_correction: true, temp_dir: null },
      tracks: [],
      clips: [],
      warnings: [],
    },
    history: [],
    cacheEntries: 37,
    tools: {
      found: false,
      path: null,
      version: null,
      source: 'none',
      has_ffprobe: false,
      can_install: true,
      install_source: 'ffmpeg.martin-riedl.de',
      install_license: 'GPL',
      install_size: '≈ 60 MB',
    },
    progressSubscribers: new Set(),
    doneSubscribers: new Set(),
  };
}

/** Reports each message 200 ms after the start and then every 350 ms; ends 350 ms after the last. */
function startJob(state: PreviewState, kind: JobKind, messages: string[], atEnd?: () => void): string {
  const jobId = `${kind}-${Date.now()}`;
  messages.forEach((message, index) => {
    setTimeout(
      () => {
        const event: JobProgressEvent = {
          job_id: jobId,
          kind,
          phase: kind,
          pct: (index + 1) / messages.length,
          message,
        } as JobProgressEvent;
        state.progressSubscribers.forEach((callback) => callback(event));
      },
      PREVIEW_FIRST_MESSAGE_MS + index * PREVIEW_MESSAGE_INTERVAL_MS,
    );
  });
  setTimeout(
    () => {
      atEnd?.();
      const event: JobDoneEvent = { job_id: jobId, kind, ok: true, error: null, cancelled: false };
      state.doneSubscribers.forEach((callback) => callback(event));
    },
    PREVIEW_FIRST_MESSAGE_MS + messages.length * PREVIEW_MESSAGE_INTERVAL_MS,
  );
  return jobId;
}

/** An add without a target brings the next demo track with its clips; one into a track adds nothing. */
function addNextDemoTrack(view: ProjectView, targetTrack: string | null | undefined) {
  if (targetTrack) return;
  const present = new Set(view.tracks.map((t) => t.id));
  const next = ADD_ORDER.map((id) => DEMO_TRACKS.find((t) => t.id === id)!).find((t) => !present.has(t.id));
  if (!next) return;
  view.tracks.push(demoTrackRow(next, view.tracks.length));
  next.clips.forEach((clip, i) => view.clips.push(demoClipRow(next, clip, i)));
}

function applyDemoSync(view: ProjectView) {
  for (const clip of view.clips) {
    const result = DEMO_SYNC[clip.id];
    if (!result) continue;
    clip.sync_status = result.status;
    clip.sync_offset_s = result.offset;
    clip.sync_group_id = result.group;
    clip.sync_confidence = result.offset === null ? null : 30;
    if (clip.id === 'c6') {
      clip.drift_ppm = 42;
      clip.drift_corrected = true;
    }
  }
}

type ProjectMethods = Pick<
  BackendClient,
  | 'projectNew'
  | 'projectGet'
  | 'projectRename'
  | 'projectSetDrift'
  | 'mediaAdd'
  | 'mediaProxyCount'
  | 'trackUpdate'
  | 'trackRemove'
  | 'clipRemove'
  | 'clipPeaks'
>;

/** The project, its media, tracks and clips. */
function projectMethods(state: PreviewState): ProjectMethods {
  const { view } = state;
  return {
    projectNew: async () => {
      view.tracks = [];
      view.clips = [];
      view.warnings = [];
      return copy(view);
    },
    projectGet: async () => copy(view),
    projectRename: async (_projectId, name) => {
      view.project.name = name;
    },
    projectSetDrift: async (_projectId, enabled) => {
      view.project.drift_correction = enabled;
    },
    mediaAdd: async (_projectId, _paths, targetTrack) => {
      addNextDemoTrack(view, targetTrack);
      view.warnings = [
        { code: 'fps_mismatch', message: 'Different frame rates: 25, 29.97', vars: { list: '25, 29.97' } },
      ];
      const jobId = startJob(state, 'prepare', ['prog.loading', 'prog.loading', 'prog.prepared']);
      return { ...copy(view), job: { job_id: jobId, kind: 'prepare' } };
    },
    mediaProxyCount: async () => 0,
    trackUpdate: async (trackId, patch) => {
      const track = view.tracks.find((t) => t.id === trackId);
      if (track) Object.assign(track, patch);
    },
    trackRemove: async (trackId) => {
      view.tracks = view.tracks.filter((t) => t.id !== trackId);
      view.clips = view.clips.filter((c) => c.track_id !== trackId);
    },
    clipRemove: async (clipId) => {
      view.clips = view.clips.filter((c) => c.id !== clipId);
    },
    clipPeaks: async (_projectId, clipId) =>
      demoPeaks(clipId, view.clips.find((c) => c.id === clipId)?.duration_s ?? 1),
  };
}

type JobMethods = Pick<BackendClient, 'syncStart' | 'jobCancel' | 'onProgress' | 'onDone' | 'onWarning'>;

/** The sync and the job events every demo job reports through. */
function jobMethods(state: PreviewState): JobMethods {
  return {
    syncStart: async () =>
      startJob(state, 'sync', ['prog.loading', 'prog.loading', 'prog.loading'], () => applyDemoSync(state.view)),
    jobCancel: async () => true,
    onProgress: async (callback) => {
      state.progressSubscribers.add(callback);
      return () => state.progressSubscribers.delete(callback);
    },
    onDone: async (callback) => {
      state.doneSubscribers.add(callback);
      return () => state.doneSubscribers.delete(callback);
    },
    onWarning: async () => () => {},
  };
}

type ExportMethods = Pick<BackendClient, 'exportStart' | 'exportHistory' | 'exportClear' | 'exportsDir'>;

/** Exports end in a history row naming one file in the demo's exports folder. */
function exportMethods(state: PreviewState): ExportMethods {
  return {
    exportStart: async (_projectId, format) =>
      startJob(state, 'export', ['prog.buildTimeline', 'prog.buildTimeline'], () => {
        const now = new Date();
        state.history.unshift({
          id: `e${now.getTime()}`,
          project_id: 'p1',
          format,
          options: '{}',
          output_dir: EXPORTS_DIR,
          output_paths: [`${EXPORTS_DIR}/${DEMO_PROJECT_NAME}_${format}.xml`],
          status: 'done',
          error: null,
          created_at: now.toISOString(),
        });
      }),
    exportHistory: async () => copy(state.history),
    exportClear: async () => {
      state.history = [];
    },
    exportsDir: async () => EXPORTS_DIR,
  };
}

type ToolMethods = Pick<
  BackendClient,
  'cacheInfo' | 'cacheClear' | 'ffmpegStatus' | 'ffmpegSetPath' | 'ffmpegAuto' | 'ffmpegRemove' | 'ffmpegInstall'
>;

/** The analysis cache and FFmpeg: a chosen file is taken as version 7.1, a download as 9.0.2. */
function toolMethods(state: PreviewState): ToolMethods {
  const { tools } = state;
  const toolsCopy = async () => copy(tools);
  return {
    cacheInfo: async () => ({
      entries: state.cacheEntries,
      bytes: state.cacheEntries * CACHE_ENTRY_BYTES,
      path: '~/Library/Caches/Quillet/analysis',
    }),
    cacheClear: async () => {
      state.cacheEntries = 0;
    },
    ffmpegStatus: toolsCopy,
    ffmpegSetPath: async (path) => {
      Object.assign(tools, { found: true, path, version: '7.1', source: 'user' });
      return copy(tools);
    },
    ffmpegAuto: toolsCopy,
    ffmpegRemove: async () => {
      Object.assign(tools, { found: false, path: null, version: null, source: 'none' });
      return copy(tools);
    },
    ffmpegInstall: async () =>
      startJob(state, 'ffmpeg', ['prog.ffmpegDownload', 'prog.ffmpegExtract'], () => {
        Object.assign(tools, {
          found: true,
          path: '~/Library/Application Support/Quillet/components/ffmpeg/ffmpeg',
          version: '9.0.2',
          source: 'managed',
        });
      }),
  };
}

type WindowMethods = Pick<BackendClient, 'pickFile' | 'pickMedia' | 'pickFolders' | 'revealPath' | 'onFileDrop'>;

/** The shell's dialogs answered with fixed paths, and the browser's own file drops. */
function windowMethods(): WindowMethods {
  return {
    pickFile: async () => '/opt/homebrew/bin/ffmpeg',
    pickMedia: async () => ['/Volumes/Media/Cam A'],
    pickFolders: async () => ['/Volumes/Media/Zoom'],
    revealPath: async (path) => {
      window.alert(path);
    },
    onFileDrop: async (onDrop: DropCallback, onHover: HoverCallback) => {
      const over = (e: DragEvent) => {
        e.preventDefault();
        onHover(true, { x: e.clientX, y: e.clientY });
      };
      const leave = () => onHover(false, null);
      const drop = (e: DragEvent) => {
        e.preventDefault();
        onHover(false, null);
        // A browser gives file names, not paths.
        const names = Array.from(e.dataTransfer?.files ?? []).map((f) => f.name);
        onDrop(names, { x: e.clientX, y: e.clientY });
      };
      window.addEventListener('dragover', over);
      window.addEventListener('dragleave', leave);
      window.addEventListener('drop', drop);
      return () => {
        window.removeEventListener('dragover', over);
        window.removeEventListener('dragleave', leave);
        window.removeEventListener('drop', drop);
      };
    },
  };
}

/** A fresh preview double: an empty project "p1", no exports, 37 cache entries, no FFmpeg. */
export function createPreviewBackend(): BackendClient {
  const state = previewState();
  return {
    ...projectMethods(state),
    ...jobMethods(state),
    ...exportMethods(state),
    ...toolMethods(state),
    ...windowMethods(),
  };
}
