import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';

// The page runs inside a fake shell whose bridge answers the updater and process plugins.
const invoke = vi.hoisted(() => {
  const fn = vi.fn<(name: string, args: Record<string, unknown>) => Promise<unknown>>();
  (window as unknown as { __QUILLET__: unknown }).__QUILLET__ = {
    platform: 'macos',
    version: '1.1.6',
    invoke: fn,
    listen: () => () => {},
    mediaUrl: () => '',
    quit: () => {},
  };
  return fn;
});

import { UpdaterBanner } from './UpdaterBanner';
import { appStore } from '../../stores/app';
import { settingsStore } from '../../stores/settings';

const offer = { rid: 7, currentVersion: '1.1.6', version: '1.2.0' };
afterEach(() => {
  cleanup();
  invoke.mockReset();
});

async function shown(answers: Record<string, () => Promise<unknown>>) {
  invoke.mockImplementation((name) => (answers[name] ?? (() => Promise.reject(`unexpected ${name}`)))());
  render(<UpdaterBanner />);
  await act(async () => {});
}

describe('update banner', () => {
  it('offers a newer version; Install downloads, installs and restarts', async () => {
    let finish!: () => void;
    await shown({
      'plugin:updater|check': async () => offer,
      'plugin:updater|download_and_install': () => new Promise<void>((r) => (finish = r)),
      'plugin:process|restart': async () => null,
    });
    expect(invoke).toHaveBeenCalledTimes(1);
    expect(screen.getByRole('status').textContent).toContain('Quillet 1.2.0 is available');
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Install and restart' })));
    expect(invoke).toHaveBeenLastCalledWith('plugin:updater|download_and_install', { rid: 7 });
    // Installing: spinner on Install, no Later.
    expect(screen.getByRole('button', { name: 'Install and restart' }).getAttribute('aria-busy')).toBe('true');
    expect(screen.queryByRole('button', { name: 'Later' })).toBeNull();
    await act(async () => finish());
    expect(invoke).toHaveBeenLastCalledWith('plugin:process|restart', {});
  });

  it('a failed install offers both buttons again and says why in a toast, in the language shown', async () => {
    settingsStore.setState({ lang: 'de' });
    try {
      await shown({
        'plugin:updater|check': async () => offer,
        'plugin:updater|download_and_install': () => Promise.reject('the signature does not match the file'),
      });
      await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Installieren und neu starten' })));
      expect((screen.getByRole('button', { name: 'Installieren und neu starten' }) as HTMLButtonElement).disabled).toBe(
        false,
      );
      expect(screen.getByRole('button', { name: 'Später' })).toBeTruthy();
      expect(screen.getByRole('status').textContent).not.toContain('Signatur');
      expect(appStore.getState().toasts.map((t) => [t.kind, t.text])).toEqual([
        ['danger', 'die Signatur passt nicht zur Datei'],
      ]);
      expect(invoke).not.toHaveBeenCalledWith('plugin:process|restart', {});
    } finally {
      // A failed expectation must not leave the next tests in German.
      settingsStore.setState({ lang: 'en' });
    }
  });

  it('Later hides the offer', async () => {
    await shown({ 'plugin:updater|check': async () => offer });
    fireEvent.click(screen.getByRole('button', { name: 'Later' }));
    expect(screen.queryByRole('status')).toBeNull();
  });

  it.each([
    ['nothing newer', async () => null],
    ['a failing check', () => Promise.reject('offline')],
  ])('%s shows nothing', async (_name, check) => {
    await shown({ 'plugin:updater|check': check });
    expect(screen.queryByRole('status')).toBeNull();
  });
});
