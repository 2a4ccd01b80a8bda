// How a warning is shown: its severity by code and its text in the current language.
import type { Warning } from '../../client/contract';
import { isCatalogueKey, withReasonTranslated, type MessageKey, type Vars } from '../../stores/translate';

export type Severity = 'danger' | 'warning' | 'info';

/** Danger for nothing usable added, warning for frame rates, missing FFmpeg, unreadable files, an
 * unwritten drift correction, a track taken apart by its sound, an analysis not saved, an export without a correction
 * and synced clips the sync could not make sure of (a take that is not one piece, clips tied to nothing else, a drift
 * not measured or a sound not aligned, matches that disagree), info otherwise. */
export function severity(code: string): Severity {
  if (code === 'no_usable_media' || code === 'nothing_added') return 'danger';
  if (
    code === 'fps_mismatch' ||
    code.startsWith('needs_ffmpeg') ||
    code === 'unreadable_files' ||
    code === 'drift_not_written' ||
    code === 'lane_split' ||
    code === 'take_broken' ||
    code === 'group_apart' ||
    code === 'drift_unmeasured' ||
    code === 'drift_unaligned' ||
    code === 'partners_disagree' ||
    code === 'analysis_not_written' ||
    code === 'export_uncorrected'
  )
    return 'warning';
  return 'info';
}

/** The catalogue's text for the code with the warning's vars (its reason, a key or a text the core words such as a full disk, translated too), else the core's own message. */
export function warningText(w: Warning, t: (key: MessageKey, vars?: Vars) => string): string {
  const key = `warn.${w.code}`;
  return isCatalogueKey(key) ? t(key, withReasonTranslated(w.vars)) : w.message;
}

/** Warnings about FFmpeg offer a way to the settings sheet. */
export const offersSettings = (code: string) => code.startsWith('needs_ffmpeg');

/** How many warning rows the strip shows; the rest are counted. */
export const SHOWN_WARNINGS = 3;
