// @vitest-environment node
// Every message key the core can send, and every identifier the page turns into a key, has an
// English text: the documented ones, and whatever the C++ sources send today.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { en } from './en';
import { coreTextKey, translateError } from '../stores/translate';
import { settingsStore } from '../stores/settings';

const repo = join(__dirname, '..', '..');

function sourceFiles(dir: string): string[] {
  let entries: string[];
  try {
    entries = readdirSync(dir);
  } catch {
    return [];
  }
  return entries.flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return name === 'tests' ? [] : sourceFiles(path);
    return /\.(cpp|hpp|h)$/.test(name) ? [path] : [];
  });
}

const cppText = ['desktop', 'media']
  .flatMap((lib) => [...sourceFiles(join(repo, lib, 'src')), ...sourceFiles(join(repo, lib, 'include'))])
  .map((file) => readFileSync(file, 'utf8'))
  .join('\n');

const all = (re: RegExp) => [...cppText.matchAll(re)].map((m) => m[1]);

// What the core documents that it sends.
const documented = {
  sent: [
    'prog.analyze',
    'prog.analyzeFile',
    'prog.analyzeCached',
    'prog.prepared',
    'prog.preparedCache',
    'prog.loading',
    'prog.compare',
    'prog.drift',
    'prog.synced',
    'prog.buildTimeline',
    'prog.writeFile',
    'prog.exportDone',
    'prog.ffmpegDownload',
    'prog.ffmpegExtract',
    'prog.importFound',
    'prog.importProbe',
    'prog.importDone',
    'err.need_two_tracks',
    'err.internal',
    'err.interrupted',
    'err.job_running',
    'ff.invalid',
    'needs_ffmpeg',
  ],
  warnings: [
    'copies_skipped',
    'no_usable_media',
    'needs_ffmpeg',
    'already_added',
    'nothing_added',
    'fps_mismatch',
    'duplicate_copies',
    'needs_ffmpeg_audio',
    'unreadable_files',
    'drift_not_written',
    'take_broken',
    'group_apart',
    'drift_unmeasured',
    'drift_unaligned',
    'partners_disagree',
  ],
  statuses: ['unsynced', 'synced', 'by_clock', 'failed', 'too_short', 'no_audio'],
  toolSources: ['user', 'managed', 'system'],
};

const missing = (keys: string[]) => [...new Set(keys)].filter((k) => !Object.prototype.hasOwnProperty.call(en, k));

describe('keys the core sends', () => {
  it('finds the C++ sources', () => {
    expect(cppText.length).toBeGreaterThan(10000);
  });

  it('progress and failure keys have English texts', () => {
    const sent = all(/"((?:prog|err)\.[A-Za-z_]+|ff\.invalid|needs_ffmpeg)"/g);
    expect(sent).toContain('err.internal');
    expect(missing([...documented.sent, ...sent])).toEqual([]);
  });

  it('warning codes have warn. texts', () => {
    const codes = all(/(?:Warning\s*\{|_warning\()\s*"([a-z_]+)"/g);
    expect(missing([...documented.warnings, ...codes].map((c) => `warn.${c}`))).toEqual([]);
  });

  it('clip statuses have clip. texts and tool sources ff.src. texts', () => {
    const statuses = all(/sync_status\s+IN\s*\(([^)]*)\)/g).flatMap((list) => list.match(/[a-z_]+/g) ?? []);
    expect(statuses).toContain('by_clock');
    const sources = all(/ToolSource::\w+:\s*return\s*"([a-z_]+)"/g).filter((s) => s !== 'none');
    expect(missing([...documented.statuses, ...statuses].map((s) => `clip.${s}`))).toEqual([]);
    expect(missing([...documented.toolSources, ...sources].map((s) => `ff.src.${s}`))).toEqual([]);
  });

  // Failure texts of the commands, the jobs, the shared state and the updater reach the page as
  // the core's own English: each is a key, or a "core." key's English text with "{}" for its
  // placeholders. So do the media layer's error texts, which the jobs pass on.
  const literal = '"((?:[^"\\\\]|\\\\.)*)"';
  const failureTexts = [
    ...['commands', 'jobs', 'state', 'update']
      .flatMap((dir) => sourceFiles(join(repo, 'desktop', 'src', dir)))
      .flatMap((file) =>
        [
          ...readFileSync(file, 'utf8').matchAll(
            new RegExp(
              `(?:unexpected|fail)\\(\\s*(?:std::string\\(|fmt::format\\((?:fmt::runtime\\()?)?\\s*${literal}`,
              'g',
            ),
          ),
        ].map((m) => m[1]),
      ),
    ...[
      ...readFileSync(join(repo, 'media', 'src', 'types.cpp'), 'utf8').matchAll(
        new RegExp(`operator\\(\\)\\([^)]*\\) const \\{\\s*return (?:fmt::format\\()?${literal}`, 'g'),
      ),
    ].map((m) => m[1]),
    // Kept in a variable by the updater, and the shell's own refusal of an install.
    "updates come through the system's package manager",
    'no update to install',
  ].map((t) => t.replace(/\\"/g, '"'));
  const asCoreSends = (text: string) =>
    text
      .replace(/\{[A-Za-z0-9_]+\}/g, '{}')
      .replace(/’/g, "'")
      .replace(/[“”]/g, '"');

  it('every failure text of the core has a catalogue key', () => {
    expect(failureTexts).toContain('The export folder must be an absolute path: {}');
    expect(failureTexts).toContain('the signature does not match the file');
    expect(failureTexts).toContain('cannot replace {}: {}');
    expect(failureTexts).toContain('tool exited with {}: {}');
    const known = new Set(
      Object.keys(en)
        .filter((k) => k.startsWith('core.'))
        .map((k) => asCoreSends(en[k as keyof typeof en])),
    );
    // "{}: {}" joins a step's name to a failure text that is translated on its own.
    const unknown = failureTexts.filter(
      (t) => t !== '{}: {}' && !Object.prototype.hasOwnProperty.call(en, t) && !known.has(t),
    );
    expect([...new Set(unknown)]).toEqual([]);
  });

  it.each([
    [
      'The export folder must be an absolute path: exports',
      'de',
      'Der Exportordner muss ein absoluter Pfad sein: exports',
    ],
    [
      'unzip: the archive holds an entry that is not a regular file: bin/x',
      'fr',
      'Décompression : l’archive contient une entrée qui n’est pas un fichier ordinaire : bin/x',
    ],
    ['unzip: bad header', 'fr', 'Décompression : bad header'],
    [
      "FFmpeg can't be installed automatically on this system",
      'it',
      'FFmpeg non può essere installato automaticamente su questo sistema',
    ],
    [
      'The analysis files of 2 clip(s) are missing (a.mov, b.mov); prepare the project again before syncing.',
      'zh',
      '2 个片段的分析文件缺失（a.mov, b.mov）；请在同步前重新准备项目。',
    ],
    ['invalid project id', 'uk', 'Недійсний ідентифікатор проєкту'],
    // A refused link at the temporary folder: its reason is translated within the failure.
    [
      'Could not create the temp folder /m/A/synctemp/p: /m/A/synctemp is a link, not a folder',
      'de',
      'Der temporäre Ordner /m/A/synctemp/p konnte nicht angelegt werden: /m/A/synctemp ist eine Verknüpfung, kein Ordner',
    ],
    [
      'the signed package is version "1.2.0", not the offered 1.3.0',
      'de',
      'das signierte Paket hat die Version „1.2.0“, nicht die angebotene 1.3.0',
    ],
    [
      "updates come through the system's package manager",
      'fr',
      'les mises à jour passent par le gestionnaire de paquets du système',
    ],
    ['download: Could not resolve host: updates.example', 'pl', 'Pobieranie: Could not resolve host: updates.example'],
    ['tool exited with 1: moov atom not found', 'ko', '도구가 1(으)로 종료되었습니다: moov atom not found'],
    ['no usable audio or video stream', 'es', 'ninguna pista de audio o vídeo utilizable'],
    ['reading /m/a.mov', 'de', 'reading /m/a.mov'],
    // An export's note: its reason, one of the core's texts too, is translated within it, whatever
    // brackets the folder or the names hold.
    [
      'Exported without drift correction (No space left on device: /m/Card (2)/synctemp/p), placed by the middle: A.WAV, B (1).WAV',
      'de',
      'Ohne Driftkorrektur exportiert (Kein Speicherplatz mehr auf dem Gerät: /m/Card (2)/synctemp/p), an der Mitte ausgerichtet: A.WAV, B (1).WAV',
    ],
    [
      'Exported without drift correction (the recording is offline), placed by the middle: B.WAV',
      'fr',
      'Exporté sans correction de dérive (l’enregistrement est hors ligne), placé par le milieu : B.WAV',
    ],
    // An export that would read a file other than the one synced, or whose folder was moved.
    [
      '/m/REC/ZOOM0001.WAV changed since it was synced; sync the project again before exporting',
      'de',
      '/m/REC/ZOOM0001.WAV hat sich seit der Synchronisierung geändert; synchronisieren Sie das Projekt vor dem Export erneut',
    ],
    [
      'The export folder /m/share/out was moved or replaced during the export',
      'fr',
      'Le dossier d’export /m/share/out a été déplacé ou remplacé pendant l’export',
    ],
    // Temporary files not removed, the refused link translated within.
    [
      'Could not remove the temporary files in /m/A/synctemp/p: /m/A/synctemp is a link, not a folder',
      'it',
      'Impossibile rimuovere i file temporanei in /m/A/synctemp/p: /m/A/synctemp è un collegamento, non una cartella',
    ],
    // The system's reason for a file, and FFmpeg missing as the reason of a note.
    ['/m/out/P.fcpxml: Read-only file system', 'de', '/m/out/P.fcpxml: Schreibgeschütztes Dateisystem'],
    ['/m/new: No such file or directory', 'pl', '/m/new: nie ma takiego pliku ani folderu'],
    [
      'Exported without drift correction (FFmpeg is needed to read the recording), placed by the middle: B.M2TS',
      'fr',
      'Exporté sans correction de dérive (FFmpeg est nécessaire pour lire l’enregistrement), placé par le milieu : B.M2TS',
    ],
  ])('%j in %s', (text, lang, shown) => {
    settingsStore.setState({ lang: lang as 'en' });
    expect(translateError(text)).toBe(shown);
    settingsStore.setState({ lang: 'en' });
  });

  it('"core." keys the core names have English texts', () => {
    const named = all(/"(core\.[A-Za-z]+)"/g);
    expect(named).toContain('core.recordingOffline');
    expect(missing(named)).toEqual([]);
  });

  it('a key of its own wins over a shorter pattern', () => {
    expect(coreTextKey('unzip: the archive holds an entry that is not a regular file: x')?.key).toBe('core.unzipEntry');
  });
});
