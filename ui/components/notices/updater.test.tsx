import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';

// The page runs inside a stand-in shell whose bridge answers the updater and process plugins.
const standIn = await vi.hoisted(async () =>
  (await import('../../test-support/bridge-stand-in')).installStandIn({ platform: 'macos' }),
);

import { UpdaterBanner } from './UpdaterBanner';
import { appStore } from '../../stores/app';
import { settingsStore } from '../../stores/settings';

const offer = { rid: 7, currentVersion: '1.1.6', version: '1.2.0' };
afterEach(() => {
  cleanup();
  standIn.calls.length = 0;
  standIn.handlers.clear();
});

const sent = () => standIn.calls.map((c) => [c.name, c.args]);

async function shown(answers: Record<string, () => Promise<unknown>>) {
  for (const [name, answer] of Object.entries(answers)) standIn.handle(name, answer);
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
    expect(sent()).toHaveLength(1);
    expect(screen.getByRole('status').textContent).toContain('Quillet 1.2.0 is available');
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Install and restart' })));
    expect(sent().at(-1)).toEqual(['plugin:updater|download_and_install', { rid: 7 }]);
    // Installing: spinner on Install, no Later.
    expect(screen.getByRole('button', { name: 'Install and restart' }).getAttribute('aria-busy')).toBe('true');
    expect(screen.queryByRole('button', { name: 'Later' })).toBeNull();
    await act(async () => finish());
    expect(sent().at(-1)).toEqual(['plugin:process|restart', {}]);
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
      expect(sent()).not.toContainEqual(['plugin:process|restart', {}]);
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
