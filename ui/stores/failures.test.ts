import { afterEach, describe, expect, it, vi } from 'vitest';
import { createAppStore, type AppState } from './app';
import { fakeClient, track, view } from './test-fixtures';
import { en } from '../locales/en';

// A refused call never passes in silence: what the user asked for says why it did not happen,
// and a background refresh that failed is kept in the console.
describe('failed calls', () => {
  afterEach(() => vi.restoreAllMocks());

  const refuse = () => vi.fn(() => Promise.reject('err.project_not_found'));
  it.each<[string, Record<string, unknown>, (s: AppState) => Promise<void>, boolean]>([
    ['the drift setting', { projectSetDrift: refuse() }, (s) => s.setDrift(false), true],
    ['removing a track', { trackRemove: refuse() }, (s) => (s.askRemove('track', 't1'), s.confirmRemove()), true],
    ['clearing the exports', { exportClear: refuse() }, (s) => s.clearExports(), true],
    ['a typed name', { projectRename: refuse() }, (s) => s.renameProject('Day 2'), true],
    ['an automatic name', { projectRename: refuse() }, (s) => s.renameProject('Day 2', true), false],
    ['the export history', { exportHistory: refuse() }, (s) => s.loadExports(), false],
    ['a track change', { trackUpdate: refuse() }, (s) => s.updateTrack('t1', { muted: true }), false],
    ['cancelling', { jobCancel: refuse() }, (s) => s.cancelJob(), false],
  ])('%s', async (_what, over, act, shown) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const store = createAppStore(async () => fakeClient(over));
    await store.getState().init();
    store.setState({
      view: view([track('t1')]),
      job: { id: 'j', kind: 'sync', phase: '', pct: 0, message: '', vars: null },
    });
    await act(store.getState());
    const toasts = store.getState().toasts.map((t) => `${t.kind}: ${t.text}`);
    if (shown) {
      expect(toasts).toEqual(['danger: This project no longer exists']);
      expect(warn).not.toHaveBeenCalled();
    } else {
      expect(toasts).toEqual([]);
      expect(warn).toHaveBeenCalledWith(expect.stringContaining('failed'), 'err.project_not_found');
    }
  });

  // The core refuses to remove a clip while an export of its project runs: the question stays
  // open and the user reads why.
  it('a removal refused during an export says why', async () => {
    const refused = vi.fn(() => Promise.reject('err.export_running'));
    const store = createAppStore(async () => fakeClient({ clipRemove: refused }));
    await store.getState().init();
    store.setState({ view: view([track('t1')]) });
    store.getState().askRemove('clip', 'c1');
    await store.getState().confirmRemove();
    expect(refused).toHaveBeenCalledWith('c1');
    expect(store.getState().toasts.map((t) => `${t.kind}: ${t.text}`)).toEqual([`danger: ${en['err.export_running']}`]);
    expect(store.getState().pendingRemove).not.toBeNull();
  });
});
