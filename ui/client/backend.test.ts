import { describe, expect, it, vi } from 'vitest';
import { installStandIn, removeStandIn } from '../test-support/bridge-stand-in';
import { appVersion, checkUpdate, getBackend, inShell, makeGetBackend, mediaUrl, type BackendClient } from './backend';

describe('getBackend', () => {
  it('creates the client once for callers that arrive while it loads', async () => {
    let finish: (c: BackendClient) => void = () => {};
    const loadPreview = vi.fn(() => new Promise<BackendClient>((resolve) => (finish = resolve)));
    const loadDesktop = vi.fn();
    const get = makeGetBackend({ inShell: false, loadPreview, loadDesktop });
    const first = get();
    const second = get();
    const client = {} as BackendClient;
    finish(client);
    expect(await first).toBe(client);
    expect(await second).toBe(client);
    expect(await get()).toBe(client);
    expect(loadPreview).toHaveBeenCalledTimes(1);
    expect(loadDesktop).not.toHaveBeenCalled();
  });

  it('loads the desktop client in the shell and keeps a failed load for every caller', async () => {
    const loadDesktop = vi.fn(() => Promise.reject(new Error('module failed')));
    const get = makeGetBackend({ inShell: true, loadDesktop, loadPreview: vi.fn() });
    await expect(get()).rejects.toThrow('module failed');
    await expect(get()).rejects.toThrow('module failed');
    expect(loadDesktop).toHaveBeenCalledTimes(1);
  });

  it('outside the shell hands out the preview once, and media has no URL', async () => {
    expect(inShell).toBe(false);
    const [a, b] = await Promise.all([getBackend(), getBackend()]);
    expect(a).toBe(b);
    expect((await a.projectNew()).project.id).toBe('p1');
    expect(await mediaUrl('/Volumes/Media/A001.MOV')).toBe('');
    expect(await checkUpdate()).toBeNull();
    await expect(appVersion()).rejects.toThrow();
  });
});

describe('inside the shell', () => {
  it('takes the desktop client, media URLs, the version and updates from the bridge', async () => {
    const standIn = installStandIn({
      version: '1.0.0',
      answers: {
        'plugin:updater|check': { rid: 7, currentVersion: '1.0.0', version: '1.1.0' },
        project_new: { project: { id: 'real' }, tracks: [], clips: [], warnings: [] },
      },
      otherCommands: 'null',
    });
    vi.resetModules();
    try {
      const shell = await import('./backend');
      expect(shell.inShell).toBe(true);
      const client = await shell.getBackend();
      expect((await client.projectNew()).project.id).toBe('real');
      expect(await shell.mediaUrl('/m/a b.mov')).toBe('http://127.0.0.1:9/%2Fm%2Fa%20b.mov');
      expect(await shell.appVersion()).toBe('1.0.0');
      const update = await shell.checkUpdate();
      expect(update).toMatchObject({ available: true, version: '1.1.0', rid: 7 });
      await shell.installUpdate(update!);
      await shell.restartApp();
      expect(standIn.calls.map((c) => c.name).slice(-2)).toEqual([
        'plugin:updater|download_and_install',
        'plugin:process|restart',
      ]);
    } finally {
      removeStandIn();
      vi.resetModules();
    }
  });
});
