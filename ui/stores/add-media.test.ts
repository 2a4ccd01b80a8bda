import { describe, expect, it, vi } from 'vitest';
import { createAppStore } from './app';
import { ADD_MEDIA_CASES, fakeClient, track, view } from './test-fixtures';

// Every road to adding media (pickers, the Ctrl+F shortcut's picker, drops, the proxies answer)
// waits while a sync, an export or the FFmpeg download runs; an analysis does not hold it up.
describe('adding media while a job runs', () => {
  it.each(ADD_MEDIA_CASES)('with a %s job: allowed %s', async (kind, allowed) => {
    const client = fakeClient({ pickMedia: vi.fn(async () => ['/a.mov']), pickFolders: vi.fn(async () => ['/Cam']) });
    const store = createAppStore(async () => client);
    await store.getState().init();
    store.setState({
      view: view([track('t1')]),
      job: kind ? { id: 'j', kind, phase: kind, pct: 0, message: 'prog.loading', vars: null } : null,
      pendingProxies: { paths: ['/p'], target: null, n: 2 },
    });
    const s = store.getState();
    await s.pickMedia(null);
    await s.pickFolders('t1');
    await s.onDrop(['/d.wav'], null);
    s.answerProxies(false);
    if (allowed) {
      await vi.waitFor(() => expect(client.mediaAdd).toHaveBeenCalledTimes(4));
      expect(client.mediaAdd.mock.calls.map((c) => c[1])).toEqual([['/a.mov'], ['/Cam'], ['/d.wav'], ['/p']]);
      expect(store.getState().toasts).toEqual([]);
    } else {
      expect(store.getState().toasts.map((t) => `${t.kind}: ${t.text}`)).toEqual(Array(4).fill('danger: Another task is still running'));
      // Refused before a dialog opens; each refusal says why.
      expect(client.pickMedia).not.toHaveBeenCalled();
      expect(client.pickFolders).not.toHaveBeenCalled();
      expect(client.mediaAdd).not.toHaveBeenCalled();
      expect(client.mediaProxyCount).not.toHaveBeenCalled();
    }
  });
});
