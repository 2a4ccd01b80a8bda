// The back-end client inside the desktop shell: core commands, plugin commands and events over
// the shell's bridge. Drop positions arrive in physical pixels and leave in CSS pixels.
import type { BackendClient, DropCallback, HoverCallback, Unsubscribe } from './backend';
import { MEDIA_EXTENSIONS } from './backend';
import { DRAG_EVENTS, type Point, type ShellBridge, type ShellDragPayload } from './bridge';
import type { CommandName, CoreCommands, CoreEvents, EventMeta } from './contract';

/** What the desktop client reads of the window besides the bridge (replaceable in tests). */
export interface DesktopEnv {
  /** The window's device pixel ratio; 0 or missing counts as 1. */
  pixelRatio: () => number | undefined;
}

const browserEnv: DesktopEnv = {
  pixelRatio: () => (typeof window === 'undefined' ? 1 : window.devicePixelRatio),
};

/** A physical-pixel position in CSS pixels; null when the event had none. */
export function toPagePoint(position: Point | null | undefined, ratio: number | undefined): Point | null {
  if (!position || typeof position.x !== 'number' || typeof position.y !== 'number') return null;
  const scale = ratio && Number.isFinite(ratio) && ratio > 0 ? ratio : 1;
  return { x: position.x / scale, y: position.y / scale };
}

/** A dialog answer as a list: a text becomes one element, anything else but a list []. */
function asPathList(answer: unknown): string[] {
  if (typeof answer === 'string') return [answer];
  if (Array.isArray(answer)) return answer.filter((p): p is string => typeof p === 'string');
  return [];
}

/** The client bound to the given bridge. */
export function createDesktopClient(bridge: ShellBridge, env: DesktopEnv = browserEnv): BackendClient {
  const call = <N extends CommandName>(name: N, args: CoreCommands[N]['args']) =>
    bridge.invoke(name, args) as Promise<CoreCommands[N]['result']>;
  const none = {} as Record<string, never>;
  const nothing = async (p: Promise<unknown>) => {
    await p;
  };

  const subscribe = <E extends keyof CoreEvents>(
    name: E,
    callback: (payload: CoreEvents[E], meta?: EventMeta) => void,
  ) => Promise.resolve<Unsubscribe>(bridge.listen(name, (payload, meta) => callback(payload as CoreEvents[E], meta)));

  const openDialog = (options: Record<string, unknown>) => bridge.invoke('plugin:dialog|open', { options });

  return {
    projectNew: () => call('project_new', none),
    projectGet: (projectId) => call('project_get', { projectId }),
    projectRename: (projectId, name) => nothing(call('project_rename', { projectId, name })),
    projectSetDrift: (projectId, enabled) => nothing(call('project_set_drift', { projectId, enabled })),
    mediaAdd: (projectId, paths, targetTrack, defaultName, includeProxies) =>
      call('media_add', {
        projectId,
        paths,
        targetTrack: targetTrack ?? null,
        oneSource: true,
        defaultName: defaultName ?? null,
        includeProxies: includeProxies ?? true,
      }),
    mediaProxyCount: (paths) => call('media_proxy_count', { paths }),
    trackUpdate: (trackId, patch) => nothing(call('track_update', { trackId, patch })),
    trackRemove: (trackId) => nothing(call('track_remove', { trackId })),
    clipRemove: (clipId) => nothing(call('clip_remove', { clipId })),
    clipPeaks: async (projectId, clipId) => {
      const peaks = await call('clip_peaks', { projectId, clipId });
      return new Float32Array(Array.isArray(peaks) ? peaks : []);
    },
    syncStart: (projectId, driftCorrection) => call('sync_start', { projectId, driftCorrection }),
    jobCancel: (jobId) => call('job_cancel', { jobId }),
    exportStart: (projectId, format, options) => call('export_start', { projectId, format, options }),
    exportHistory: (projectId) => call('export_history', { projectId }),
    exportClear: (projectId) => nothing(call('export_clear', { projectId })),
    exportsDir: () => call('exports_dir', none),
    cacheInfo: () => call('cache_info', none),
    cacheClear: () => nothing(call('cache_clear', none)),
    ffmpegStatus: () => call('ffmpeg_status', none),
    ffmpegSetPath: (path) => call('ffmpeg_set_path', { path }),
    ffmpegAuto: () => call('ffmpeg_auto', none),
    ffmpegRemove: () => call('ffmpeg_remove', none),
    ffmpegInstall: () => call('ffmpeg_install', none),

    pickFile: async () => {
      const answer = await openDialog({ multiple: false, directory: false });
      return typeof answer === 'string' ? answer : null;
    },
    pickMedia: async ({ title, filterName }) =>
      asPathList(
        await openDialog({
          multiple: true,
          directory: false,
          title,
          filters: [{ name: filterName, extensions: [...MEDIA_EXTENSIONS] }],
        }),
      ),
    pickFolders: async (title, multiple = false) => asPathList(await openDialog({ multiple, directory: true, title })),
    revealPath: (path) => nothing(bridge.invoke('plugin:opener|reveal_item_in_dir', { paths: [path] })),

    onProgress: (callback) => subscribe('job:progress', callback),
    onDone: (callback) => subscribe('job:done', callback),
    onWarning: (callback) => subscribe('media:warning', callback),
    onFileDrop: async (onDrop: DropCallback, onHover: HoverCallback) => {
      const at = (payload: unknown) => toPagePoint((payload as ShellDragPayload | null)?.position, env.pixelRatio());
      const hover = (payload: unknown) => onHover(true, at(payload));
      const stops = [
        bridge.listen(DRAG_EVENTS.enter, hover),
        bridge.listen(DRAG_EVENTS.over, hover),
        bridge.listen(DRAG_EVENTS.leave, () => onHover(false, null)),
        bridge.listen(DRAG_EVENTS.drop, (payload) => {
          onHover(false, null);
          const paths = (payload as ShellDragPayload | null)?.paths;
          onDrop(asPathList(paths), at(payload));
        }),
      ];
      return () => stops.forEach((stop) => stop());
    },
  };
}
