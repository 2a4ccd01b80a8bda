import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import type { JobKind, ToolStatus } from '../../client/contract';
import { appStore, type JobRecord } from '../../stores/app';
import { settingsStore } from '../../stores/settings';
import { fakeClient } from '../../stores/test-fixtures';
import { chooseOption } from '../radix-jsdom';
import { cacheMegabytes } from './CacheSection';
import { starPoints } from './FlagIcon';
import { SettingsSheet } from './SettingsSheet';

const client = fakeClient();
vi.mock('../../client/backend', async (importOriginal) => {
  const real = await importOriginal<typeof import('../../client/backend')>();
  return { ...real, getBackend: async () => client };
});

const initial = appStore.getState();
const none: ToolStatus = {
  found: false,
  path: null,
  version: null,
  source: 'none',
  has_ffprobe: false,
  can_install: false,
  install_source: null,
  install_license: null,
  install_size: null,
};
const installable = {
  ...none,
  can_install: true,
  install_source: 'ffmpeg.example.org',
  install_license: 'GPL',
  install_size: '≈ 60 MB',
};
const job = (kind: JobKind, message = 'prog.compare'): JobRecord => ({
  id: 'j',
  kind,
  phase: kind,
  pct: 0.2,
  message,
  vars: { done: 1, total: 4 },
});

beforeEach(() => {
  appStore.setState(initial, true);
  settingsStore.setState({ open: false, lang: 'en' });
  for (const m of Object.values(client)) m.mockReset();
  client.cacheInfo.mockResolvedValue({ entries: 3, bytes: 524_288, path: '/home/u/.cache/Quillet/analysis' });
  client.ffmpegStatus.mockResolvedValue(none);
  render(<SettingsSheet />);
});
afterEach(() => {
  cleanup();
  settingsStore.getState().setLang('en');
});

async function openSheet() {
  await act(async () => settingsStore.getState().setOpen(true));
  return screen.getByRole('dialog', { name: 'Settings' });
}
const buttons = (sheet: HTMLElement) =>
  within(sheet.querySelector('[data-testid="ff-status"]')!.closest('section')!)
    .getAllByRole('button')
    .map((b) => `${b.textContent}${(b as HTMLButtonElement).disabled ? ' (off)' : ''}`);

describe('FFmpeg section', () => {
  it.each([
    // status, status line, path line, buttons, manual hint
    [
      'found by the system search without a version',
      { ...none, found: true, path: '/usr/bin/ffmpeg', source: 'system' as const },
      'Found · version ?',
      'found on this computer · /usr/bin/ffmpeg',
      ['Choose file…'],
      false,
    ],
    [
      'managed, installable',
      { ...installable, found: true, path: '/d/components/ffmpeg/ffmpeg', version: '7.1', source: 'managed' as const },
      'Found · version 7.1',
      'installed by Quillet · /d/components/ffmpeg/ffmpeg',
      ['Choose file…', 'Remove'],
      false,
    ],
    [
      'chosen by the user',
      { ...installable, found: true, path: '/opt/ff', version: '6.0', source: 'user' as const },
      'Found · version 6.0',
      'chosen by you · /opt/ff',
      ['Install FFmpeg…', 'Choose file…', 'Detect automatically'],
      false,
    ],
    ['missing, not installable', none, 'Not installed', null, ['Choose file…', 'Detect automatically'], true],
    ['missing, installable', installable, 'Not installed', null, ['Install FFmpeg…', 'Choose file…'], false],
  ])('%s', async (_name, status, line, path, expected, hint) => {
    client.ffmpegStatus.mockResolvedValue(status);
    const sheet = await openSheet();
    expect(screen.getByTestId('ff-status').textContent).toBe(line);
    const pathLine = screen.getByTestId('ff-status').nextElementSibling;
    expect(pathLine?.textContent ?? null).toBe(path);
    if (path) expect(pathLine?.getAttribute('title')).toBe(status.path);
    expect(buttons(sheet)).toEqual(expected);
    expect(screen.queryByText(/install FFmpeg with your package manager/) !== null).toBe(hint);
  });

  it('with no status known shows "Not installed" and only Choose', async () => {
    client.ffmpegStatus.mockRejectedValue('boom');
    const sheet = await openSheet();
    expect(screen.getByTestId('ff-status').textContent).toBe('Not installed');
    expect(buttons(sheet)).toEqual(['Choose file…']);
  });

  it('a sync job holds Install only; the download holds Install, Choose and Remove and shows its progress', async () => {
    client.ffmpegStatus.mockResolvedValue(installable);
    appStore.setState({ job: job('sync') });
    const sheet = await openSheet();
    expect(buttons(sheet)).toEqual(['Install FFmpeg… (off)', 'Choose file…']);
    act(() =>
      appStore.setState({
        job: job('ffmpeg', 'prog.ffmpegDownload'),
        ffmpeg: { ...installable, found: true, path: '/x', source: 'managed' },
      }),
    );
    expect(screen.getByTestId('ff-status').textContent).toBe('Downloading FFmpeg…');
    expect(buttons(sheet)).toEqual(['Choose file… (off)', 'Remove (off)']);
    act(() =>
      appStore.getState().onJobProgress({
        job_id: 'j',
        kind: 'ffmpeg',
        phase: 'ffmpeg',
        pct: 0.7,
        message: 'prog.ffmpegExtract',
        vars: null,
      }),
    );
    expect(screen.getByTestId('ff-status').textContent).toBe('Unpacking FFmpeg…');
  });

  it("Install asks first with the core's source, licence and size; Download starts it", async () => {
    client.ffmpegStatus.mockResolvedValue(installable);
    client.ffmpegInstall.mockResolvedValue('ff-1');
    const sheet = await openSheet();
    fireEvent.click(within(sheet).getByRole('button', { name: 'Install FFmpeg…' }));
    const ask = screen.getByRole('alertdialog', { name: 'Download FFmpeg?' });
    expect(ask.textContent).toContain('downloaded from ffmpeg.example.org under the GPL license (≈ 60 MB)');
    expect(within(sheet).queryByRole('button', { name: 'Install FFmpeg…' })).toBeNull();
    expect(client.ffmpegInstall).not.toHaveBeenCalled();
    await act(async () => fireEvent.click(within(ask).getByRole('button', { name: 'Download' })));
    expect(client.ffmpegInstall).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });

  it('a refused path is a danger toast and the status stays; a cancelled dialog sends nothing', async () => {
    client.pickFile.mockResolvedValueOnce('/bin/false').mockResolvedValueOnce(null);
    client.ffmpegSetPath.mockRejectedValue('ff.invalid');
    const sheet = await openSheet();
    await act(async () => fireEvent.click(within(sheet).getByRole('button', { name: 'Choose file…' })));
    expect(client.ffmpegSetPath).toHaveBeenCalledWith('/bin/false');
    expect(appStore.getState().toasts.map((t) => `${t.kind}: ${t.text}`)).toEqual([
      'danger: This file is not a working FFmpeg',
    ]);
    expect(appStore.getState().ffmpeg).toEqual(none);
    await act(async () => fireEvent.click(within(sheet).getByRole('button', { name: 'Choose file…' })));
    expect(client.ffmpegSetPath).toHaveBeenCalledTimes(1);
  });

  it('a chosen path that works becomes the status', async () => {
    const chosen = { ...none, found: true, path: '/opt/ff', version: '7.0', source: 'user' as const };
    client.pickFile.mockResolvedValue('/opt/ff');
    client.ffmpegSetPath.mockResolvedValue(chosen);
    const sheet = await openSheet();
    await act(async () => fireEvent.click(within(sheet).getByRole('button', { name: 'Choose file…' })));
    expect(appStore.getState().ffmpeg).toEqual(chosen);
    expect(screen.getByTestId('ff-status').textContent).toBe('Found · version 7.0');
  });
});

describe('cache section', () => {
  it.each([
    [0, '0.00'],
    [524_288, '0.50'],
    [1_048_575, '1.00'],
    [1_048_576, '1.0'],
    [1_572_864, '1.5'],
    [1_610_612_736, '1536.0'],
    [5_242, '0.00'],
    [5_243, '0.01'],
  ])('%i bytes are %s MB', (bytes, mb) => {
    expect(cacheMegabytes(bytes)).toBe(mb);
  });

  it('shows the figures in English and German with a full stop', async () => {
    await openSheet();
    const stats = screen.getByTestId('cache-stats');
    expect(stats.textContent).toBe('Files: 3 · 0.50 MB');
    expect(stats.nextElementSibling?.getAttribute('title')).toBe('/home/u/.cache/Quillet/analysis');
    act(() => settingsStore.getState().setLang('de'));
    expect(stats.textContent).toBe('Dateien: 3 · 0.50 MB');
  });

  it('an empty cache cannot be cleared; a failed info read shows a dash', async () => {
    client.cacheInfo.mockResolvedValueOnce({ entries: 0, bytes: 0, path: '/c' });
    await openSheet();
    expect(screen.getByTestId('cache-stats').textContent).toBe('Files: 0 · 0.00 MB');
    const clear = () => screen.getByRole('button', { name: 'Clear' }) as HTMLButtonElement;
    expect(clear().disabled).toBe(true);
    await act(async () => settingsStore.getState().setOpen(false));
    client.cacheInfo.mockRejectedValueOnce('unreadable');
    await openSheet();
    expect(screen.getByTestId('cache-stats').textContent).toBe('—');
    expect(screen.getByTestId('cache-stats').nextElementSibling).toBeNull();
    expect(clear().disabled).toBe(true);
  });

  it('Clear reads the figures again; a failure is reported and Clear comes back', async () => {
    client.cacheClear.mockRejectedValueOnce('Permission denied: /c/a.qac').mockResolvedValueOnce(undefined);
    client.cacheInfo
      .mockResolvedValueOnce({ entries: 3, bytes: 524_288, path: '/c' })
      .mockResolvedValueOnce({ entries: 2, bytes: 2_097_152, path: '/c' })
      .mockResolvedValueOnce({ entries: 0, bytes: 0, path: '/c' });
    await openSheet();
    const clear = screen.getByRole('button', { name: 'Clear' }) as HTMLButtonElement;
    await act(async () => fireEvent.click(clear));
    expect(appStore.getState().toasts.map((t) => `${t.kind}: ${t.text}`)).toEqual([
      'danger: Permission denied: /c/a.qac',
    ]);
    expect(screen.getByTestId('cache-stats').textContent).toBe('Files: 2 · 2.0 MB');
    expect(clear.disabled).toBe(false);
    await act(async () => fireEvent.click(clear));
    expect(screen.getByTestId('cache-stats').textContent).toBe('Files: 0 · 0.00 MB');
    expect(clear.disabled).toBe(true);
  });
});

describe('the sheet', () => {
  it('asks the status and the cache again at every opening', async () => {
    await openSheet();
    await act(async () => settingsStore.getState().setOpen(false));
    expect(screen.queryByRole('dialog')).toBeNull();
    await openSheet();
    expect(client.ffmpegStatus).toHaveBeenCalledTimes(2);
    expect(client.cacheInfo).toHaveBeenCalledTimes(2);
  });

  it('switching the language redraws it at once; flags and language names stay', async () => {
    const sheet = await openSheet();
    await chooseOption(within(sheet).getByRole('combobox', { name: 'Language' }), 'Deutsch');
    expect(settingsStore.getState().lang).toBe('de');
    expect(document.documentElement.lang).toBe('de');
    expect(screen.getByTestId('cache-stats').textContent).toBe('Dateien: 3 · 0.50 MB');
    expect(screen.getByRole('dialog', { name: 'Einstellungen' })).toBe(sheet);
    expect(
      within(sheet)
        .getAllByRole('heading', { level: 3 })
        .map((h) => h.textContent),
    ).toEqual(['Sprache', 'Wellenform', 'Design', 'FFmpeg (optional)', 'Analyse-Cache']);
    const trigger = within(sheet).getByRole('combobox', { name: 'Sprache' });
    expect(trigger.textContent).toBe('Deutsch');
    expect(trigger.querySelector('svg')).not.toBeNull();
  });

  it('waveform cards and skin choice write the settings', async () => {
    const sheet = await openSheet();
    const stereo = within(sheet).getByRole('radio', { name: /Stereo/ });
    fireEvent.click(stereo);
    expect(settingsStore.getState().waveMode).toBe('stereo');
    expect(stereo.getAttribute('aria-checked')).toBe('true');
    await chooseOption(within(sheet).getByRole('combobox', { name: 'Skin' }), /^DaVinci Resolve/);
    expect(settingsStore.getState().skin).toBe('resolve');
    expect(document.documentElement.dataset.skin).toBe('resolve');
    act(() => settingsStore.getState().setSkin('standard'));
  });

  it('Escape closes the shortcut dialog first, then the sheet', async () => {
    const sheet = await openSheet();
    fireEvent.click(within(sheet).getByRole('button', { name: 'Show keyboard shortcuts' }));
    const shortcuts = screen.getByRole('dialog', { name: 'Keyboard shortcuts' });
    expect(
      within(shortcuts)
        .getAllByRole('term')
        .map((e) => e.textContent)[0],
    ).toBe('Play / pause');
    fireEvent.keyDown(shortcuts, { key: 'Escape' });
    expect(screen.queryByRole('dialog', { name: 'Keyboard shortcuts' })).toBeNull();
    expect(settingsStore.getState().open).toBe(true);
    fireEvent.keyDown(screen.getByRole('dialog', { name: 'Settings' }), { key: 'Escape' });
    expect(settingsStore.getState().open).toBe(false);
  });
});

it('a star starts straight up, its inner points at 0.382 of the radius', () => {
  const points = starPoints(10, 10, 5, 0).split(' ');
  expect(points).toHaveLength(10);
  expect(points[0]).toBe('10.00,5.00');
  expect(points[5]).toBe('10.00,11.91');
});
