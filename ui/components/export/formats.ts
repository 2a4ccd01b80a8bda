// The formats the panel offers and which option each one shows. Every format is one the core
// exports; an option is offered only where the core's writer for that format reads it.
import type { ExportFormat } from '../../client/contract';
import type { OptionName } from '../../stores/export-choice';
import type { MessageKey } from '../../stores/translate';

export interface ExportFormatEntry {
  id: ExportFormat;
  /** A product name, not translated. */
  label?: string;
  labelKey?: MessageKey;
  descKey: MessageKey;
  icon: 'none' | 'audio' | 'video';
}

/** In menu order. */
export const exportFormats: readonly ExportFormatEntry[] = [
  { id: 'premiere', label: 'Premiere Pro', descKey: 'fmt.premiere.desc', icon: 'none' },
  { id: 'fcpx', label: 'Final Cut Pro', descKey: 'fmt.fcpx.desc', icon: 'none' },
  { id: 'resolve', label: 'DaVinci Resolve', descKey: 'fmt.resolve.desc', icon: 'none' },
  { id: 'audio_files', labelKey: 'fmt.audio', descKey: 'fmt.audio.desc', icon: 'audio' },
  { id: 'video_files', labelKey: 'fmt.video', descKey: 'fmt.video.desc', icon: 'video' },
];

/** The formats that write media files rather than a timeline. */
export const isFileFormat = (id: string) => id === 'audio_files' || id === 'video_files';

export interface ExportOptionEntry {
  name: OptionName;
  checkboxId: string;
  labelKey: MessageKey;
  hintKey?: MessageKey;
  /** The formats whose writer reads the option. FCPXML does not move unsynced clips. */
  formats: readonly ExportFormat[];
}

/** The checkboxes in the order they stand. */
export const exportOptions: readonly ExportOptionEntry[] = [
  {
    name: 'replaced_audio',
    checkboxId: 'o1',
    labelKey: 'exp.replaced',
    hintKey: 'exp.replacedHint',
    formats: ['premiere'],
  },
  { name: 'color_unsynced', checkboxId: 'o2', labelKey: 'exp.colorUnsynced', formats: ['premiere', 'resolve'] },
  { name: 'unsynced_to_end', checkboxId: 'o3', labelKey: 'exp.toEnd', formats: ['premiere', 'resolve'] },
  { name: 'multicam', checkboxId: 'o4', labelKey: 'exp.multicam', hintKey: 'exp.multicamHint', formats: ['fcpx'] },
];

/** A path's last component after the final "/". */
export const baseName = (path: string) => path.slice(path.lastIndexOf('/') + 1);
