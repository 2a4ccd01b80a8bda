// The page's only road to the core and the shell: the `BackendClient` of asynchronous methods,
// `getBackend` choosing the desktop client inside the shell and the preview double elsewhere,
// and the module functions for media URLs, the version and the self-update.
import type {
  CacheInfo,
  EventMeta,
  ExportFormat,
  ExportOptions,
  ExportRow,
  JobDoneEvent,
  JobProgressEvent,
  ProjectView,
  ToolStatus,
  TrackPatch,
  Warning,
} from './contract';
import { shellBridge, type Point } from './bridge';

export { shellPlatform } from './bridge';

/** Ends a subscription. */
export type Unsubscribe = () => void;
/** Called with dropped paths and the drop position in CSS pixels (null when the event had none). */
export type DropCallback = (paths: string[], position: Point | null) => void;
/** Called with true while files hover over the window, false when they leave or drop. */
export type HoverCallback = (hovering: boolean, position: Point | null) => void;

/** Every service of the core and the shell the page uses; each method returns a promise. */
export interface BackendClient {
  projectNew(): Promise<ProjectView>;
  projectGet(projectId: string): Promise<ProjectView>;
  projectRename(projectId: string, name: string): Promise<void>;
  projectSetDrift(projectId: string, enabled: boolean): Promise<void>;
  /** Imports paths as one source (or into targetTrack); missing options become null / true. */
  mediaAdd(
    projectId: string,
    paths: string[],
    targetTrack?: string | null,
    defaultName?: string | null,
    includeProxies?: boolean,
  ): Promise<ProjectView>;
  mediaProxyCount(paths: string[]): Promise<number>;
  trackUpdate(trackId: string, patch: TrackPatch): Promise<void>;
  trackRemove(trackId: string): Promise<void>;
  clipRemove(clipId: string): Promise<void>;
  /** Interleaved (min, max) pairs, 50 pairs per second; empty when the clip has none. */
  clipPeaks(projectId: string, clipId: string): Promise<Float32Array>;
  /** Starts a sync job; resolves with its id, rejects with "err.job_running" while one runs. */
  syncStart(projectId: string, driftCorrection: boolean): Promise<string>;
  /** True when a live job had that id. */
  jobCancel(jobId: string): Promise<boolean>;
  exportStart(projectId: string, format: ExportFormat, options: ExportOptions): Promise<string>;
  exportHistory(projectId: string): Promise<ExportRow[]>;
  exportClear(projectId: string): Promise<void>;
  exportsDir(): Promise<string>;
  cacheInfo(): Promise<CacheInfo>;
  cacheClear(): Promise<void>;
  ffmpegStatus(): Promise<ToolStatus>;
  /** Rejects with "ff.invalid" when the file does not run as FFmpeg. */
  ffmpegSetPath(path: string): Promise<ToolStatus>;
  ffmpegAuto(): Promise<ToolStatus>;
  ffmpegRemove(): Promise<ToolStatus>;
  /** Starts the download; resolves with its id, its events are of kind "ffmpeg". */
  ffmpegInstall(): Promise<string>;
  /** One file; null when cancelled. */
  pickFile(): Promise<string | null>;
  /** Media files; [] when cancelled. The texts come in the page's language. */
  pickMedia(texts: { title: string; filterName: string }): Promise<string[]>;
  /** Folders (one unless multiple); [] when cancelled. The title comes in the page's language. */
  pickFolders(title: string, multiple?: boolean): Promise<string[]>;
  /** Shows the file selected in the file manager. */
  revealPath(path: string): Promise<void>;
  /** The core's events; meta, where the shell gives it, tells when the core sent the event. */
  onProgress(callback: (event: JobProgressEvent, meta?: EventMeta) => void): Promise<Unsubscribe>;
  onDone(callback: (event: JobDoneEvent, meta?: EventMeta) => void): Promise<Unsubscribe>;
  onWarning(callback: (warning: Warning, meta?: EventMeta) => void): Promise<Unsubscribe>;
  /** Files dragged onto the window; resolves with a function that ends all four subscriptions. */
  onFileDrop(onDrop: DropCallback, onHover: HoverCallback): Promise<Unsubscribe>;
}

/** The media dialog's extensions, lower case: those the file picker offers. */
export const MEDIA_EXTENSIONS = [
  'mov',
  'mp4',
  'm4v',
  'mpg',
  'mpeg',
  'm2t',
  'mts',
  'm2ts',
  'mxf',
  'r3d',
  'avi',
  'wmv',
  '3gp',
  '3g2',
  'mkv',
  'wav',
  'aif',
  'aiff',
  'mp3',
  'm4a',
  'aac',
  'ac3',
  'wma',
  'caf',
  'flac',
] as const;

/** True when the page runs inside the desktop shell; fixed when the script loads. */
export const inShell: boolean = shellBridge() !== null;

/** How `makeGetBackend` creates each kind of client. */
export interface BackendLoaders {
  inShell: boolean;
  loadDesktop: () => Promise<BackendClient>;
  loadPreview: () => Promise<BackendClient>;
}

/** A `getBackend` that creates its client once; callers arriving meanwhile share the promise. */
export function makeGetBackend(loaders: BackendLoaders): () => Promise<BackendClient> {
  let cached: Promise<BackendClient> | null = null;
  return () => {
    // Cached before it settles; a rejection stays cached until the page reloads.
    cached ??= loaders.inShell ? loaders.loadDesktop() : loaders.loadPreview();
    return cached;
  };
}

/** The page's client: the desktop one inside the shell, else the preview double. */
export const getBackend = makeGetBackend({
  inShell,
  loadDesktop: async () => {
    const bridge = shellBridge();
    if (!bridge) throw new Error('The shell bridge is missing');
    const { createDesktopClient } = await import('./desktop');
    return createDesktopClient(bridge);
  },
  loadPreview: async () => {
    const { createPreviewBackend } = await import('./preview');
    return createPreviewBackend();
  },
});

/** The shell's URL for a local media file; an empty text outside the shell. */
export async function mediaUrl(path: string): Promise<string> {
  const bridge = shellBridge();
  return bridge ? bridge.mediaUrl(path) : '';
}

/** The application's version text; rejects outside the shell. */
export async function appVersion(): Promise<string> {
  const bridge = shellBridge();
  if (!bridge) throw new Error('Not in the desktop shell');
  if (typeof bridge.version === 'string' && bridge.version !== '') return bridge.version;
  return String(await bridge.invoke('plugin:app|version', {}));
}

/** A newer version offered by the update channel. The page reads only `version`. */
export interface UpdateInfo {
  available: true;
  rid: number;
  currentVersion: string;
  version: string;
  date?: string | null;
  body?: string | null;
  rawJson?: unknown;
}

/** Asks the update channel; null when nothing newer is offered or outside the shell. */
export async function checkUpdate(): Promise<UpdateInfo | null> {
  const bridge = shellBridge();
  if (!bridge) return null;
  const answer = (await bridge.invoke('plugin:updater|check', {})) as Omit<UpdateInfo, 'available'> | null;
  return answer ? { ...answer, available: true } : null;
}

/** Downloads, verifies and installs the offered update; rejects with the shell's text. */
export async function installUpdate(update: UpdateInfo): Promise<void> {
  const bridge = shellBridge();
  if (!bridge) throw new Error('Not in the desktop shell');
  await bridge.invoke('plugin:updater|download_and_install', { rid: update.rid });
}

/** Restarts the application into the installed version. */
export async function restartApp(): Promise<void> {
  const bridge = shellBridge();
  if (!bridge) throw new Error('Not in the desktop shell');
  await bridge.invoke('plugin:process|restart', {});
}
