import { describe, expect, it, vi } from 'vitest';
import { render, screen } from '@testing-library/react';
import { installStandIn, removeStandIn } from '../test-support/bridge-stand-in';
import { fakeClient } from '../stores/test-fixtures';
import { InterfaceRoot } from './InterfaceRoot';

// Start-up against a core whose project_new fails.
vi.mock('../client/backend', async (importOriginal) => {
  const real = await importOriginal<typeof import('../client/backend')>();
  const client = fakeClient({ projectNew: vi.fn(async () => Promise.reject('err.interrupted')) });
  return { ...real, getBackend: async () => client };
});

describe('InterfaceRoot', () => {
  it('shows a failed start-up in the main region instead of loading for ever', async () => {
    render(<InterfaceRoot />);
    expect(screen.getByText('Loading…')).toBeTruthy();
    expect((await screen.findByRole('alert')).textContent).toBe(
      'The previous task was interrupted (the app was closed or crashed). Start it again.',
    );
    expect(screen.queryByText('Loading…')).toBeNull();
    // The header has no room for macOS window buttons outside a macOS shell.
    expect(document.querySelector('header')?.className).not.toContain('titlebar-pad');
  });
});

describe('title bar room', () => {
  it.each([
    ['linux', false],
    ['macos', true],
  ])('in a %s shell: %s', async (platform, reserved) => {
    installStandIn({ platform });
    vi.resetModules();
    try {
      vi.doUnmock('../client/backend');
      const { reserveTitlebarRoom, linuxKeys } = await import('./platform');
      expect(reserveTitlebarRoom).toBe(reserved);
      expect(linuxKeys('⌘F')).toBe(platform === 'linux' ? 'Ctrl+F' : '⌘F');
    } finally {
      removeStandIn();
      vi.resetModules();
    }
  });
});
