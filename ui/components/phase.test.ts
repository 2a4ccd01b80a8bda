// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { JobKind } from '../client/contract';
import type { JobRecord } from '../stores/app';
import { clip, track, view } from '../stores/test-fixtures';
import { derivePhase } from './phase';

const job = (kind: JobKind, message = '', vars: JobRecord['vars'] = null): JobRecord => ({
  id: 'j',
  kind,
  phase: kind,
  pct: 0.4,
  message,
  vars,
});
const two = [track('t1'), track('t2')];
const placed = (id: string, status: 'synced' | 'by_clock' | 'failed' | 'too_short' | 'no_audio') =>
  clip(id, 't1', { sync_status: status, sync_offset_s: status === 'synced' || status === 'by_clock' ? 1 : null });

describe('derivePhase', () => {
  it.each([
    // situation, view, job → id, add/sync/export, lock reasons, now, next
    [
      'no view yet',
      null,
      null,
      'empty',
      'ready/locked/locked',
      ['Add media first', 'Add media and synchronize first'],
      'The project is empty',
      'Drop your sources one at a time — each recorder or camera becomes its own track',
    ],
    [
      'analysis with a message',
      view(two, [clip('a', 't1', { prepared: false })]),
      job('prepare', 'prog.analyzeFile', { done: 1, total: 3, name: 'A.mov' }),
      'analyzing',
      'running/locked/locked',
      ['Wait for the audio analysis to finish', 'Synchronize first'],
      'Analyzing audio: 1/3 · A.mov',
      'Synchronization becomes available when the analysis finishes',
    ],
    [
      'analysis before its first message',
      view(two, [clip('a', 't1', { prepared: false }), clip('b', 't2')]),
      job('prepare'),
      'analyzing',
      'running/locked/locked',
      ['Wait for the audio analysis to finish', 'Synchronize first'],
      'Analyzing audio: 1/2',
      'Synchronization becomes available when the analysis finishes',
    ],
    [
      'sync running, plain-text message',
      view(two, [clip('a', 't1')]),
      job('sync', 'reading /m/a.mov'),
      'syncing',
      'locked/running/locked',
      [undefined, 'Synchronization in progress'],
      'reading /m/a.mov',
      'Export opens after synchronization',
    ],
    [
      'export running',
      view(two, [clip('a', 't1')]),
      job('export', 'prog.buildTimeline'),
      'exporting',
      'locked/locked/running',
      ['Export in progress', undefined],
      'Building the timeline',
      'The file will appear in the export list on the right',
    ],
    [
      'FFmpeg download follows the project',
      view(),
      job('ffmpeg', 'prog.ffmpegDownload'),
      'empty',
      'ready/locked/locked',
      ['Add media first', 'Add media and synchronize first'],
      'The project is empty',
      expect.any(String),
    ],
    [
      'one analysed track',
      view([track('t1')], [clip('a', 't1'), clip('b', 't1')]),
      null,
      'need_tracks',
      'ready/locked/locked',
      ['At least two tracks are needed', 'Synchronize first'],
      'Clips analyzed: 2 · one track',
      'Synchronization needs one more track — add a second camera or recorder',
    ],
    [
      'two tracks, no audio at all',
      view(two, [clip('a', 't1', { has_audio: false, prepared: false })]),
      null,
      'ready_to_sync',
      'done/ready/ready',
      [undefined, undefined],
      'Ready · tracks: 2 · clips analyzed: 1',
      'Press “Synchronize”',
    ],
    [
      'two tracks, one clip unanalysed',
      view(two, [clip('a', 't1'), clip('b', 't2', { prepared: false })]),
      null,
      'need_tracks',
      'ready/locked/locked',
      ['Some clips have no audio analysis', 'Synchronize first'],
      'Clips not analyzed: 1',
      'Add the media again or remove these clips to enable synchronization',
    ],
    [
      '5 of 7 placed, 2 failed',
      view(two, [
        placed('a', 'synced'),
        placed('b', 'synced'),
        placed('c', 'synced'),
        placed('d', 'by_clock'),
        placed('e', 'by_clock'),
        placed('f', 'failed'),
        placed('g', 'too_short'),
      ]),
      null,
      'synced',
      'done/done/ready',
      [undefined, undefined],
      'Synced: 5 of 7 · no match: 2',
      'Export the timeline to your editing app or add more media',
    ],
    [
      'all placed; no_audio counts in neither',
      view(two, [placed('a', 'synced'), placed('b', 'no_audio')]),
      null,
      'synced',
      'done/done/ready',
      [undefined, undefined],
      'All clips synced: 1',
      'Export the timeline to your editing app or add more media',
    ],
    [
      'media added after a full sync: the new clips are not synced and the sync step is open again',
      view(two, [placed('a', 'synced'), placed('b', 'by_clock'), clip('c', 't2'), clip('d', 't2')]),
      null,
      'synced',
      'done/ready/ready',
      [undefined, undefined],
      'Synced: 2 of 4 · not synced: 2',
      'Synchronize again to place the clips added since',
    ],
    [
      'media added after a partial sync: failed and never-synced clips together',
      view(two, [placed('a', 'synced'), placed('b', 'failed'), clip('c', 't2'), placed('d', 'no_audio')]),
      null,
      'synced',
      'done/ready/ready',
      [undefined, undefined],
      'Synced: 1 of 4 · not synced: 2',
      'Synchronize again to place the clips added since',
    ],
  ])('%s', (_label, v, j, id, steps, [lockSync, lockExport], now, next) => {
    const p = derivePhase(v, j);
    expect(p.id).toBe(id);
    expect(`${p.steps.add}/${p.steps.sync}/${p.steps.export}`).toBe(steps);
    expect([p.locked.sync, p.locked.export]).toEqual([lockSync, lockExport]);
    expect(p.now).toEqual(now);
    expect(p.next).toEqual(next);
  });

  it('an import under way shows at once, before any job, and a running job comes first', () => {
    const p = derivePhase(view(), null, 1);
    expect([p.id, `${p.steps.add}/${p.steps.sync}/${p.steps.export}`, p.now, p.locked.sync]).toEqual([
      'importing',
      'running/locked/locked',
      'Adding media: reading the files…',
      'Wait until the media is added',
    ]);
    expect(derivePhase(view(two, [clip('a', 't1')]), job('sync', 'prog.loading'), 1).id).toBe('syncing');
  });

  it.each([
    [null, 'Adding media: reading the files…'],
    [{ found: 0, done: 0, total: 0, probing: false }, 'Adding media: reading the files…'],
    [{ found: 12, done: 0, total: 0, probing: false }, 'Adding media: 12 files found…'],
    [{ found: 40, done: 7, total: 40, probing: true }, 'Adding media: files read 7/40'],
  ])('the import line with the counts %j', (files, now) => {
    expect(derivePhase(view(), null, 1, files).now).toBe(now);
  });

  it('counts never-synced clips only once a sync has placed clips', () => {
    expect(derivePhase(view(two, [clip('a', 't1'), clip('b', 't2')]), null).stats.pending).toBe(0);
    expect(derivePhase(view(two, [placed('a', 'synced'), clip('b', 't2'), clip('c', 't2')]), null).stats.pending).toBe(
      2,
    );
  });

  it('counts the stats', () => {
    const p = derivePhase(
      view(two, [
        placed('a', 'synced'),
        placed('b', 'failed'),
        clip('c', 't2', { has_audio: false, prepared: false, sync_status: 'no_audio' }),
      ]),
      null,
    );
    expect(p.stats).toEqual({ tracks: 2, clips: 3, prepared: 2, synced: 1, failed: 1, pending: 0 });
  });
});
