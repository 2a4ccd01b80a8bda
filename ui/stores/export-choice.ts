// The export panel's choice of format and options. The store holds it, not the panel, so that the
// panel's Export button and Ctrl+E in the open panel start the same export under the same rule.
import type { ExportFormat, ExportOptions } from '../client/contract';
import type { AppState } from './app';

export type OptionName = 'replaced_audio' | 'color_unsynced' | 'unsynced_to_end' | 'multicam';
export type PanelOptions = Required<Pick<ExportOptions, OptionName>>;

export interface ExportChoice {
  format: ExportFormat;
  /** All four, sent whether or not the format shows their boxes. */
  options: PanelOptions;
}

/** What the panel shows each time it opens. */
export const defaultExportChoice: ExportChoice = {
  format: 'premiere',
  options: { replaced_audio: false, color_unsynced: true, unsynced_to_end: true, multicam: false },
};

/** The export panel stands open: the export step of a project with tracks. */
export function exportPanelOpen(s: Pick<AppState, 'step' | 'view'>): boolean {
  return s.step === 'export' && (s.view?.tracks.length ?? 0) > 0;
}

/** The chosen format writes video files, and FFmpeg is not known to be found. */
export function choiceNeedsFfmpeg(s: Pick<AppState, 'exportChoice' | 'ffmpeg'>): boolean {
  return s.exportChoice.format === 'video_files' && !s.ffmpeg?.found;
}

/** Whether the chosen export may start now: the project has clips, no job runs, and FFmpeg is there if needed. */
export function canStartExport(s: Pick<AppState, 'view' | 'job' | 'exportChoice' | 'ffmpeg'>): boolean {
  return (s.view?.clips.length ?? 0) > 0 && s.job === null && !choiceNeedsFfmpeg(s);
}
