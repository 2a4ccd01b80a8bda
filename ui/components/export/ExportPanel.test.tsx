import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import type { ExportRow, JobKind } from '../../client/contract';
import { appStore, type JobRecord } from '../../stores/app';
import { settingsStore } from '../../stores/settings';
import { clip, fakeClient, ffmpegFound, track, view } from '../../stores/test-fixtures';
import { chooseOption } from '../radix-jsdom';
import { ExportPanel } from './ExportPanel';

const client = fakeClient();
vi.mock('../../client/backend', async (importOriginal) => {
  const real = await importOriginal<typeof import('../../client/backend')>();
  return { ...real, getBackend: async () => client };
});

const initial = appStore.getState();
const synced = view(
  [track('a'), track('b')],
  [clip('x', 'a', { sync_status: 'synced', sync_offset_s: 0 }), clip('y', 'b')],
);
const found = ffmpegFound;
const job = (kind: JobKind, message = 'prog.loading', vars: JobRecord['vars'] = null): JobRecord => ({
  id: 'j',
  kind,
  phase: kind,
  pct: 0.3,
  message,
  vars,
});
const row = (over: Partial<ExportRow>): ExportRow => ({
  id: 'e1',
  project_id: 'p',
  format: 'premiere',
  options: '{}',
  output_dir: '/x',
  output_paths: [],
  status: 'done',
  error: null,
  created_at: '2026-05-04T10:20:30.000Z',
  ...over,
});

beforeEach(() => {
  appStore.setState({ ...initial, view: synced, ffmpeg: found }, true);
  settingsStore.setState({ open: false, lang: 'en' });
  for (const m of Object.values(client)) m.mockClear();
});
afterEach(cleanup);

async function panel() {
  const r = render(<ExportPanel />);
  await act(async () => {});
  return r;
}
const exportButton = () => screen.getByRole('button', { name: /⌘E$/ }) as HTMLButtonElement;
const checkboxes = () => screen.queryAllByRole('checkbox').map((c) => c.id);
const format = () => screen.getByRole('combobox');

describe('export panel', () => {
  it('loads the history and the folder, and sends the format with all four options', async () => {
    await panel();
    expect(client.exportHistory).toHaveBeenCalledWith('p');
    expect(screen.getByText('/x')).toBeTruthy();
    expect(screen.queryByText(/Nothing is synchronized yet/)).toBeNull();
    expect(checkboxes()).toEqual(['o1', 'o2', 'o3']);
    await act(async () => fireEvent.click(exportButton()));
    expect(client.exportStart).toHaveBeenCalledWith('p', 'premiere', {
      replaced_audio: false,
      multicam: false,
      color_unsynced: true,
      unsynced_to_end: true,
    });
  });

  it('keeps an option through a format change that hides its box', async () => {
    await panel();
    fireEvent.click(screen.getByRole('checkbox', { name: /replaced audio/ }));
    fireEvent.click(screen.getByRole('checkbox', { name: /Move unsynced/ }));
    await chooseOption(format(), 'Final Cut Pro');
    // FCPXML does not move unsynced clips, so that box is not offered for it.
    expect(checkboxes()).toEqual(['o4']);
    await chooseOption(format(), 'DaVinci Resolve');
    expect(checkboxes()).toEqual(['o2', 'o3']);
    expect(screen.getByText('XML (FCP7) — File › Import › Timeline', { selector: 'p' })).toBeTruthy();
    await act(async () => fireEvent.click(exportButton()));
    expect(client.exportStart).toHaveBeenLastCalledWith('p', 'resolve', {
      replaced_audio: true,
      multicam: false,
      color_unsynced: true,
      unsynced_to_end: false,
    });
  });

  it.each([
    // FFmpeg status, button enabled, prompt shown
    [null, false, true],
    [{ ...found, found: false, path: null, source: 'none' as const }, false, true],
    [found, true, false],
  ])('video files with FFmpeg %j: enabled %s', async (status, enabled, prompt) => {
    appStore.setState({ ffmpeg: status });
    await panel();
    await chooseOption(format(), /^Video files/);
    expect(checkboxes()).toEqual([]);
    expect(screen.getByText(/uppermost audio track/).textContent).toContain('Video is copied without re-encoding');
    expect(screen.getByText(/Video files take a while/)).toBeTruthy();
    expect(exportButton().disabled).toBe(!enabled);
    const ask = screen.queryByRole('button', { name: /needs FFmpeg/ });
    expect(ask !== null).toBe(prompt);
    if (ask) {
      fireEvent.click(ask);
      expect(settingsStore.getState().open).toBe(true);
    }
  });

  it.each([
    // job, disabled, busy, label
    [job('ffmpeg', 'prog.ffmpegDownload'), true, false, 'Export'],
    [job('prepare'), true, false, 'Export'],
    [job('export', 'prog.writeFile', { i: 2, total: 5, name: 'A001.mov' }), true, true, 'Writing file 2/5: A001.mov'],
  ])('with a %o job', async (running, disabled, busy, label) => {
    appStore.setState({ job: running });
    await panel();
    const button = exportButton();
    expect(button.disabled).toBe(disabled);
    expect(button.getAttribute('aria-busy') === 'true').toBe(busy);
    expect(button.textContent).toContain(label);
  });

  it('with nothing synced shows the note; without clips the button is disabled', async () => {
    appStore.setState({ view: view([track('a')], [clip('x', 'a')]) });
    const { unmount } = await panel();
    expect(screen.getByText(/Nothing is synchronized yet/)).toBeTruthy();
    expect(exportButton().disabled).toBe(false);
    unmount();
    appStore.setState({ view: view([track('a')], []) });
    await panel();
    expect(exportButton().disabled).toBe(true);
  });

  it('a refused start raises a danger toast and keeps the choice', async () => {
    client.exportStart.mockRejectedValueOnce('err.job_running');
    await panel();
    await act(async () => fireEvent.click(exportButton()));
    expect(appStore.getState().toasts.map((t) => `${t.kind}: ${t.text}`)).toEqual([
      'danger: Another task is still running',
    ]);
    expect(format().textContent).toBe('Premiere Pro');
  });

  it('lists the history: badges by format and status, errors as stored, reveal with the full path', async () => {
    client.exportHistory.mockResolvedValueOnce([
      row({ id: 'e3', format: 'vegas', status: 'running' }),
      row({ id: 'e2', format: 'audio_files', status: 'failed', error: 'needs_ffmpeg' }),
      row({
        id: 'e1',
        output_paths: ['/home/u/Documents/Quillet/Exports/Wedding.xml', '/home/u/Exports/Wedding (Replaced).xml'],
      }),
    ]);
    await panel();
    const grid = screen.getByRole('grid', { name: 'Export history' });
    const rows = within(grid).getAllByRole('row');
    const badge = (r: HTMLElement) => r.querySelector('span')!;
    expect(rows.map((r) => badge(r).textContent)).toEqual(['vegas', 'Audio files', 'Premiere Pro']);
    expect(rows.map((r) => badge(r).className.match(/text-(accent|danger|success)/)![1])).toEqual([
      'accent',
      'danger',
      'success',
    ]);
    expect(rows[1].textContent).toContain('needs_ffmpeg');
    const reveal = within(rows[2]).getAllByTitle('Show in Finder');
    expect(reveal.map((b) => b.textContent)).toEqual(['Wedding.xml', 'Wedding (Replaced).xml']);
    await act(async () => fireEvent.click(reveal[1]));
    expect(client.revealPath).toHaveBeenCalledWith('/home/u/Exports/Wedding (Replaced).xml');
    expect(appStore.getState().toasts).toEqual([]);
    // Without a file manager the reveal fails, and says so.
    client.revealPath.mockRejectedValueOnce('org.freedesktop.FileManager1 not provided');
    await act(async () => fireEvent.click(reveal[0]));
    expect(appStore.getState().toasts.map((t) => `${t.kind}: ${t.text}`)).toEqual([
      'danger: The file manager could not be opened',
    ]);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Clear' })));
    expect(client.exportClear).toHaveBeenCalledWith('p');
    expect(screen.getByText('No exports yet')).toBeTruthy();
  });

  it("shows a finished export's note in the language of the page, a failure as stored", async () => {
    settingsStore.setState({ lang: 'it' });
    client.exportHistory.mockResolvedValueOnce([
      row({ id: 'e2', status: 'failed', error: 'No space left on device: /m/out' }),
      row({
        id: 'e1',
        format: 'fcpx',
        error: 'Exported without drift correction (the recording is offline), placed by the middle: B.WAV',
      }),
    ]);
    await panel();
    const rows = within(screen.getByRole('grid')).getAllByRole('row');
    const note = (r: HTMLElement) => within(r).getAllByRole('gridcell')[1];
    expect(note(rows[0]).textContent).toBe('No space left on device: /m/out');
    expect(note(rows[0]).className).toContain('text-danger');
    expect(note(rows[1]).textContent).toBe(
      'Esportato senza correzione della deriva (la registrazione è offline), allineato al centro: B.WAV',
    );
    expect(note(rows[1]).className).toContain('text-warning');
  });

  it('shows "…" while the exports folder is unknown', async () => {
    client.exportsDir.mockRejectedValueOnce('no documents folder');
    await panel();
    expect(screen.getByText('…')).toBeTruthy();
  });

  it('starts from the defaults each time it is shown', async () => {
    const first = await panel();
    await chooseOption(format(), 'Final Cut Pro');
    fireEvent.click(screen.getByRole('checkbox', { name: /multicam/ }));
    first.unmount();
    await panel();
    expect(format().textContent).toBe('Premiere Pro');
    await act(async () => fireEvent.click(exportButton()));
    expect(client.exportStart).toHaveBeenLastCalledWith('p', 'premiere', {
      replaced_audio: false,
      multicam: false,
      color_unsynced: true,
      unsynced_to_end: true,
    });
  });
});
