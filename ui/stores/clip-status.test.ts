import { describe, expect, it } from 'vitest';
import type { SyncStatus } from '../client/contract';
import { isByClock, isMarkedUnsynced, isNeverSynced, isPlaced, isSyncedBySound, isUnmatched } from './clip-status';

// Every status against every predicate: a status added to the contract must be placed in this
// table, and so decided once for the whole page.
describe('clip status predicates', () => {
  const rows: [SyncStatus, string][] = [
    // placed, by sound, by clock, unmatched, marked unsynced, never synced
    ['synced', 'PS....'],
    ['by_clock', 'P.C...'],
    ['failed', '...UM.'],
    ['too_short', '...UM.'],
    ['no_audio', '....M.'],
    ['unsynced', '.....N'],
  ];
  it.each(rows)('%s', (sync_status, expected) => {
    const c = { sync_status };
    const got = [
      isPlaced(c) ? 'P' : '.',
      isSyncedBySound(c) ? 'S' : '.',
      isByClock(c) ? 'C' : '.',
      isUnmatched(c) ? 'U' : '.',
      isMarkedUnsynced(c) ? 'M' : '.',
      isNeverSynced(c) ? 'N' : '.',
    ].join('');
    expect(got).toBe(expected);
  });

  it('covers every status the contract names', () => {
    const all: Record<SyncStatus, true> = {
      synced: true,
      by_clock: true,
      failed: true,
      too_short: true,
      no_audio: true,
      unsynced: true,
    };
    expect(rows.map(([s]) => s).sort()).toEqual(Object.keys(all).sort());
  });
});
