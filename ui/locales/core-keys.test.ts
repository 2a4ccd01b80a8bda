// @vitest-environment node
// Every message key the core can send, and every identifier the page turns into a key, has an
// English text: the documented ones, and whatever the C++ sources send today.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { en } from './en';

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
    'prog.analyze', 'prog.analyzeFile', 'prog.analyzeCached', 'prog.prepared', 'prog.preparedCache',
    'prog.loading', 'prog.compare', 'prog.drift', 'prog.synced', 'prog.buildTimeline', 'prog.writeFile',
    'prog.exportDone', 'prog.ffmpegDownload', 'prog.ffmpegExtract',
    'err.need_two_tracks', 'err.internal', 'err.interrupted', 'err.job_running', 'ff.invalid', 'needs_ffmpeg',
  ],
  warnings: ['copies_skipped', 'no_usable_media', 'needs_ffmpeg', 'already_added', 'nothing_added',
    'fps_mismatch', 'duplicate_copies', 'needs_ffmpeg_audio', 'unreadable_files', 'drift_not_written'],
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
});
