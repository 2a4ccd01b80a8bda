import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import type { JobKind, Warning } from '../../client/contract';
import { appStore } from '../../stores/app';
import { settingsStore } from '../../stores/settings';
import { ADD_MEDIA_CASES, fakeClient, track, view } from '../../stores/test-fixtures';
import { BannerStack } from './BannerStack';
import { EmptyState } from './EmptyState';
import { NewSourceSlot } from './NewSourceSlot';
import { ToastStack } from './ToastStack';

const client = fakeClient();
vi.mock('../../client/backend', async (importOriginal) => {
  const real = await importOriginal<typeof import('../../client/backend')>();
  return { ...real, getBackend: async () => client };
});

const initial = appStore.getState();
beforeEach(() => {
  appStore.setState(initial, true);
  settingsStore.setState({ open: false, lang: 'en' });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const w = (code: string, vars: Warning['vars'] = { n: 2 }, message = `core text of ${code}`): Warning => ({
  code,
  message,
  vars,
});
const rows = () => screen.queryAllByRole('status');
const job = (kind: JobKind) => ({ id: 'j', kind, phase: kind, pct: 0.5, message: 'prog.loading', vars: null });

describe('warning banners', () => {
  it.each([
    // code, vars, severity, text, offers "Open Settings"
    ['no_usable_media', { n: 2 }, 'danger', 'Skipped files without supported media: 2', false],
    ['nothing_added', null, 'danger', 'No media files were found in what you dropped', false],
    [
      'fps_mismatch',
      { list: '25, 29.97' },
      'warning',
      'Clips have different frame rates: 25, 29.97. The sequence will use the most common one.',
      false,
    ],
    [
      'needs_ffmpeg',
      { n: 2 },
      'warning',
      'Skipped files that need FFmpeg (MXF, MTS and similar): 2. Install FFmpeg in Settings and add them again.',
      true,
    ],
    [
      'needs_ffmpeg_audio',
      { n: 2 },
      'warning',
      'Clips whose audio needs FFmpeg: 2. Install FFmpeg in Settings, then add the media again.',
      true,
    ],
    [
      'drift_not_written',
      { name: 'A001.MOV', reason: 'No space left on device' },
      'warning',
      'Drift correction of A001.MOV could not be written (No space left on device). The clip keeps its own sound and stays uncorrected.',
      false,
    ],
    // A reason sent as a key is filled from the warning's other values.
    [
      'export_uncorrected',
      { folder: '/data/synctemp/p', names: 'TASCAM_0001.WAV', reason: 'core.diskFull' },
      'warning',
      'Exported without drift correction: TASCAM_0001.WAV. The corrected sound could not be made again (No space left on device: /data/synctemp/p), so the clip has its own sound, placed by its middle.',
      false,
    ],
    [
      'drift_not_written',
      { name: 'B.M2TS', reason: 'core.recordingOffline' },
      'warning',
      'Drift correction of B.M2TS could not be written (the recording is offline).',
      false,
    ],
    [
      'lane_split',
      { track: 'cards', n: 2, list: 'Card 1; Card 2' },
      'warning',
      'By their sound, the clips of cards were recorded on different clocks: they were synced as 2 separate devices. Each device’s clips: Card 1; Card 2',
      false,
    ],
    [
      'clock_jump',
      { track: 'cams', list: 'Day 2/Card 1' },
      'info',
      'By their sound, one device of cams had its clock changed between its clips: Day 2/Card 1 were synced on the new clock, as the same device.',
      false,
    ],
    [
      'take_broken',
      { list: 'TASCAM_0001.WAV [Recorder B] 23:12 +0.50 s' },
      'warning',
      'Not one unbroken take, their sound jumps (file, where, by how much): TASCAM_0001.WAV [Recorder B] 23:12 +0.50 s. Each is placed by its longest piece and places no other clip.',
      false,
    ],
    [
      'group_apart',
      { list: 'C0007.MOV [Camera], C0008.MOV [Camera]' },
      'warning',
      'Synced only to each other, with nothing that ties them to the other clips: C0007.MOV [Camera], C0008.MOV [Camera]',
      false,
    ],
    [
      'drift_unmeasured',
      { list: 'B0001.MOV [Camera B]' },
      'warning',
      'The drift of these clips could not be measured, so it is not corrected: B0001.MOV [Camera B]',
      false,
    ],
    [
      'drift_unaligned',
      { list: 'A0002.MP4 [Camera A]' },
      'warning',
      'No alignment of their sound was found for these drifting clips: A0002.MP4 [Camera A]. They are placed from their drift or their match as a whole and may be a frame or more off.',
      false,
    ],
    [
      'partners_disagree',
      { list: 'DSC_0001.MOV [Camera D]' },
      'warning',
      'Their matches with other clips disagree on where they lie, so their place could not be made sure of: DSC_0001.MOV [Camera D].',
      false,
    ],
    ['already_added', { n: 2 }, 'info', 'These files are already in the project (2)', false],
    ['copies_skipped', { n: 2 }, 'info', 'Skipped copies of files already in the project: 2', false],
    [
      'duplicate_copies',
      { n: 2 },
      'info',
      'Copies of the same files from another folder: 2. They are left out of sync and export.',
      false,
    ],
    ['path_skipped', { path: '/gone' }, 'info', 'Skipped because it is not a readable file or folder: /gone', false],
    [
      'cards_split',
      { n: 2, list: 'Card 1, Card 2' },
      'info',
      'Numbered folders whose files were recorded at overlapping times by their clocks were added as separate tracks (2): Card 1, Card 2',
      false,
    ],
    [
      'unreadable_files',
      { n: 2, names: '/card/A.MOV, /card/B.MOV' },
      'warning',
      'Files that could not be read: /card/A.MOV, /card/B.MOV. Reconnect the drive or check the files, then add the media again.',
      false,
    ],
    // Unknown to the catalogue: the core's own text, in info colours.
    ['future_code', { n: 2 }, 'info', 'core text of future_code', false],
    // Starts like the FFmpeg codes: warning and the way to Settings even without a catalogue text.
    ['needs_ffmpeg_video', { n: 1 }, 'warning', 'core text of needs_ffmpeg_video', true],
  ] as const)('%s', (code, vars, severity, text, settings) => {
    appStore.setState({ warnings: [w(code, vars)] });
    render(<BannerStack />);
    const [row] = rows();
    expect(row.dataset.severity).toBe(severity);
    expect(row.textContent).toContain(text);
    const open = within(row).queryByRole('button', { name: 'Open Settings' });
    expect(open !== null).toBe(settings);
    if (open) {
      fireEvent.click(open);
      expect(settingsStore.getState().open).toBe(true);
    }
  });

  it('shows three rows and counts the rest; dismissing one moves the fourth up; a later text replaces in place', () => {
    appStore.setState({ warnings: ['a', 'b', 'c', 'd', 'e'].map((c) => w(c)) });
    render(<BannerStack />);
    expect(rows().map((r) => r.textContent)).toEqual(['core text of a', 'core text of b', 'core text of c']);
    expect(screen.getByText('…and 2 more')).toBeTruthy();
    fireEvent.click(within(rows()[1]).getByRole('button', { name: 'Close' }));
    expect(rows().map((r) => r.textContent)).toEqual(['core text of a', 'core text of c', 'core text of d']);
    expect(screen.getByText('…and 1 more')).toBeTruthy();
    act(() => appStore.getState().onMediaWarning(w('c', null, 'newer c')));
    expect(rows()[1].textContent).toBe('newer c');
    fireEvent.click(within(rows()[0]).getByRole('button', { name: 'Close' }));
    expect(screen.queryByText(/more$/)).toBeNull();
  });

  it('takes no room with nothing to show', () => {
    const { container } = render(<BannerStack />);
    expect(container.innerHTML).toBe('');
  });
});

describe('questions', () => {
  it('focuses Delete, and Escape anywhere cancels the removal', () => {
    render(
      <>
        <input aria-label="elsewhere" />
        <BannerStack />
      </>,
    );
    act(() => appStore.setState({ pendingRemove: { kind: 'clip', id: 'c1', name: 'A001.mov' } }));
    const dialog = screen.getByRole('alertdialog');
    expect(dialog.textContent).toContain(
      'Remove the clip “A001.mov” from the project? The file on disk is not touched.',
    );
    expect(document.activeElement).toBe(within(dialog).getByRole('button', { name: 'Delete' }));
    const field = screen.getByRole('textbox', { name: 'elsewhere' });
    field.focus();
    fireEvent.keyDown(field, { key: 'Escape' });
    expect(appStore.getState().pendingRemove).toBeNull();
    expect(screen.queryByRole('alertdialog')).toBeNull();
    // Without a pending removal Escape does nothing to the store.
    act(() => appStore.setState({ pendingProxies: { paths: ['/p'], target: null, n: 3 } }));
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(appStore.getState().pendingProxies).not.toBeNull();
  });

  it('shows the removal above the proxies question; Skip takes the focus and answers false', async () => {
    appStore.setState({ view: view([track('t1', { name: 'Zoom' })]) });
    render(<BannerStack />);
    act(() =>
      appStore.setState({
        pendingProxies: { paths: ['/p'], target: null, n: 3 },
        pendingRemove: { kind: 'track', id: 't1', name: 'Zoom' },
      }),
    );
    const [remove, proxies] = screen.getAllByRole('alertdialog');
    expect(remove.textContent).toContain('Remove the track “Zoom”');
    expect(proxies.textContent).toContain('This folder also has proxy files (3). Add them too?');
    act(() => appStore.setState({ pendingRemove: null }));
    act(() => appStore.setState({ pendingProxies: { paths: ['/q'], target: null, n: 4 } }));
    const skip = screen.getByRole('button', { name: 'Skip proxies' });
    expect(document.activeElement).toBe(skip);
    await act(async () => fireEvent.click(skip));
    expect(client.mediaAdd).toHaveBeenLastCalledWith('p', ['/q'], null, 'Source 2', false);
  });
});

describe('toasts', () => {
  it('a danger toast outlives a success toast raised with it by four seconds, in creation order', () => {
    vi.useFakeTimers();
    render(<ToastStack />);
    act(() => {
      appStore.getState().toast('success', 'saved');
      appStore.getState().toast('danger', 'broken');
      appStore.getState().toast('info', 'note');
    });
    expect(screen.getAllByRole('status').map((e) => e.textContent)).toEqual(['saved', 'note']);
    expect(screen.getByRole('alert').textContent).toBe('broken');
    expect(appStore.getState().toasts.map((t) => t.text)).toEqual(['saved', 'broken', 'note']);
    act(() => vi.advanceTimersByTime(3999));
    expect(appStore.getState().toasts).toHaveLength(3);
    act(() => vi.advanceTimersByTime(1));
    expect(screen.queryAllByRole('status')).toHaveLength(0);
    expect(screen.getByRole('alert').textContent).toBe('broken');
    act(() => vi.advanceTimersByTime(3999));
    expect(screen.queryByRole('alert')).not.toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('keeps the text of the moment it was raised', () => {
    render(<ToastStack />);
    act(() => appStore.getState().jumpUnsynced(1)); // no view: nothing
    act(() => {
      appStore.setState({ view: view() });
      appStore.getState().jumpUnsynced(1);
    });
    act(() => settingsStore.getState().setLang('de'));
    expect(screen.getByRole('status').textContent).toBe('All clips are synced');
  });
});

describe('empty state', () => {
  it('mirrors a drag and names the sources in order', () => {
    render(<EmptyState />);
    expect(screen.getByRole('heading').textContent).toBe('Drop the first source');
    act(() => appStore.getState().onDragHover(true, null));
    expect(screen.getByRole('heading').textContent).toBe('Release — this will be source 1');
    expect(screen.getByTestId('drop-zone').className).toContain('border-accent');
    const order = screen.getByRole('list', { name: 'Order of sources' });
    expect(order.textContent).toBe('1Recorder→2Recorder 2→3Camera A→4Camera B…');
  });

  it.each(ADD_MEDIA_CASES)('pickers with a %s job: usable %s', async (kind, usable) => {
    appStore.setState({ view: view(), job: kind ? job(kind) : null });
    client.pickFolders.mockClear();
    render(
      <>
        <EmptyState />
        <NewSourceSlot />
      </>,
    );
    for (const name of ['Source folder…', 'Files…⌘F', 'Folder…', 'Files…']) {
      expect((screen.getByRole('button', { name }) as HTMLButtonElement).disabled).toBe(!usable);
    }
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Source folder…' })));
    expect(client.pickFolders).toHaveBeenCalledTimes(usable ? 1 : 0);
  });
});

describe('new-source slot', () => {
  it('lights up only while a drag would make a new source', () => {
    appStore.setState({ view: view([track('t1'), track('t2')]) });
    render(<NewSourceSlot />);
    const slot = screen.getByTestId('new-source-slot');
    expect(slot.textContent).toContain('Drop source 3');
    act(() => appStore.setState({ dragOver: true, dragTarget: 't1' }));
    expect(slot.dataset.lit).toBeUndefined();
    act(() => appStore.setState({ dragTarget: 'new' }));
    expect(slot.dataset.lit).toBe('true');
    expect(slot.textContent).toContain('Release — source 3');
  });
});
