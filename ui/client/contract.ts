// The application core's commands, events and records as the page sees them. Records keep the
// core's snake_case field names; command arguments are camelCase at the top level. Times are
// seconds, sizes bytes, progress a fraction 0..1.

export type TrackKind = 'video' | 'audio';
export type SourceKind = 'folder' | 'card_avchd' | 'card_p2' | 'card_xdcam' | 'card_dcim' | 'card_canonxf' | 'manual';
export type SyncStatus = 'unsynced' | 'synced' | 'by_clock' | 'failed' | 'too_short' | 'no_audio';
export type ToolSource = 'user' | 'managed' | 'system' | 'none';
export type ExportFormat = 'premiere' | 'fcpx' | 'resolve' | 'audio_files' | 'video_files';
export type JobKind = 'prepare' | 'sync' | 'export' | 'ffmpeg' | 'import';

/** Named parameters of a message or warning (counts as numbers, lists as text). */
export type MessageVars = Record<string, unknown>;

/** A warning: its code, the core's English text and its parameters. */
export interface Warning {
  code: string;
  message: string;
  vars: MessageVars | null;
}

/** The project row. file_path is never set by any command. */
export interface ProjectRow {
  id: string;
  name: string;
  file_path: string | null;
  drift_correction: boolean;
  temp_dir: string | null;
}

/** One source: a recorder or camera. volume is 0..1. */
export interface TrackRow {
  id: string;
  project_id: string;
  name: string;
  kind: TrackKind;
  source_kind: SourceKind;
  source_path: string | null;
  sort_order: number;
  muted: boolean;
  volume: number;
  color: string | null;
}

/** One media file on a track; durations and offsets in seconds, drift in ppm. */
export interface ClipRow {
  id: string;
  track_id: string;
  file_path: string;
  display_name: string;
  kind: TrackKind;
  duration_s: number;
  fps_num: number | null;
  fps_den: number | null;
  fps_assumed: boolean;
  sample_rate: number | null;
  channels: number | null;
  has_audio: boolean;
  has_video_preview: boolean;
  width: number;
  height: number;
  sort_order: number;
  sync_status: SyncStatus;
  sync_offset_s: number | null;
  sync_confidence: number | null;
  sync_group_id: string | null;
  drift_ppm: number | null;
  drift_corrected: boolean;
  drift_audio_path: string | null;
  /** Why a due drift correction is not in effect (not written, or lost and not made again); null otherwise. */
  drift_error: string | null;
  prepared: boolean;
  recorded_at?: string | null;
  file_size?: number | null;
}

/** The project with its tracks, clips (in display order) and warnings. */
export interface ProjectView {
  project: ProjectRow;
  tracks: TrackRow[];
  clips: ClipRow[];
  warnings: Warning[];
  /**
   * `media_add` only: the job the import started for its clips (the analysis), so that the page
   * knows of it before its first event.
   */
  job?: StartedJob | null;
}

/** A job a command started, named as its events will name it. */
export interface StartedJob {
  job_id: string;
  kind: JobKind;
}

/** Options of an export; absent booleans count as false, an absent folder as the default. */
export interface ExportOptions {
  replaced_audio?: boolean;
  multicam?: boolean;
  color_unsynced?: boolean;
  unsynced_to_end?: boolean;
  output_dir?: string;
}

/** One past export; created_at is ISO-8601 UTC. */
export interface ExportRow {
  id: string;
  project_id: string;
  /** As stored: an ExportFormat, or a format of another version, which the history shows as it is. */
  format: string;
  options: string;
  output_dir: string;
  output_paths: string[];
  status: 'running' | 'done' | 'failed';
  error: string | null;
  created_at: string;
}

/** Fields of a track that `track_update` writes; each optional. */
export interface TrackPatch {
  name?: string;
  muted?: boolean;
  volume?: number;
  sort_order?: number;
}

/** The located FFmpeg tools and whether a managed copy can be installed. */
export interface ToolStatus {
  found: boolean;
  path: string | null;
  version: string | null;
  source: ToolSource;
  has_ffprobe: boolean;
  can_install: boolean;
  install_source: string | null;
  install_license: string | null;
  install_size: string | null;
}

/** The analysis cache folder: file count, total bytes, path. */
export interface CacheInfo {
  entries: number;
  bytes: number;
  path: string;
}

/**
 * Payload of "job:progress"; message is a message key (or, rarely, plain text). Kind "import"
 * counts the files of a `media_add` under way (no job, no "job:done"): "prog.importFound" {n},
 * "prog.importProbe" {done, total}, and "prog.importDone" at its end.
 */
export interface JobProgressEvent {
  job_id: string;
  kind: JobKind;
  phase: string;
  pct: number;
  message: string;
  vars: MessageVars | null;
}

/** Payload of "job:done"; ok is false for a failed or cancelled job. */
export interface JobDoneEvent {
  job_id: string;
  kind: JobKind;
  ok: boolean;
  error: string | null;
  cancelled: boolean;
}

/** What the shell tells of an event besides its payload. */
export interface EventMeta {
  /** When the core sent it: wall-clock ms since the epoch. */
  emittedAt: number;
}

/** The core's events by name, with their payloads. */
export interface CoreEvents {
  'job:progress': JobProgressEvent;
  'job:done': JobDoneEvent;
  'media:warning': Warning;
}

/** Every core command the page sends: its argument object and its answer. */
export interface CoreCommands {
  project_new: { args: Record<string, never>; result: ProjectView };
  project_get: { args: { projectId: string }; result: ProjectView };
  project_rename: { args: { projectId: string; name: string }; result: null };
  project_set_drift: { args: { projectId: string; enabled: boolean }; result: null };
  media_add: {
    args: {
      projectId: string;
      paths: string[];
      targetTrack: string | null;
      oneSource: boolean;
      defaultName: string | null;
      includeProxies: boolean;
    };
    result: ProjectView;
  };
  media_proxy_count: { args: { paths: string[] }; result: number };
  track_update: { args: { trackId: string; patch: TrackPatch }; result: null };
  track_remove: { args: { trackId: string }; result: null };
  clip_remove: { args: { clipId: string }; result: null };
  clip_peaks: { args: { projectId: string; clipId: string }; result: number[] };
  sync_start: { args: { projectId: string; driftCorrection: boolean }; result: string };
  job_cancel: { args: { jobId: string }; result: boolean };
  export_start: {
    args: { projectId: string; format: ExportFormat; options: ExportOptions };
    result: string;
  };
  export_history: { args: { projectId: string }; result: ExportRow[] };
  export_clear: { args: { projectId: string }; result: null };
  exports_dir: { args: Record<string, never>; result: string };
  cache_info: { args: Record<string, never>; result: CacheInfo };
  cache_clear: { args: Record<string, never>; result: null };
  ffmpeg_status: { args: Record<string, never>; result: ToolStatus };
  ffmpeg_set_path: { args: { path: string }; result: ToolStatus };
  ffmpeg_auto: { args: Record<string, never>; result: ToolStatus };
  ffmpeg_remove: { args: Record<string, never>; result: ToolStatus };
  ffmpeg_install: { args: Record<string, never>; result: string };
}

export type CommandName = keyof CoreCommands;

/**
 * The core's commands that the page never sends: the command runner's and the shell's (the
 * application's folder and quitting, preferences, the temporary folder's size, clearing a sync,
 * closing a project). With `CoreCommands` they name every command of the core's table.
 */
export const COMMANDS_NOT_SENT = [
  'app_info',
  'app_quit',
  'prefs_get',
  'prefs_set',
  'temp_size',
  'sync_reset',
  'project_close',
] as const;
