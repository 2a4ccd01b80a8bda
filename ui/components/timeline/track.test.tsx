import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import * as RadixTooltip from '@radix-ui/react-tooltip';
import type { TrackRow } from '../../client/contract';
import { appStore, useAppStore } from '../../stores/app';
import { clip, fakeClient, track, view } from '../../stores/test-fixtures';
import { commitRename, isSoloed, trackColor, unsyncedCount } from './track';
import { TrackHeader } from './TrackHeader';

// Each row's render colours its strip: the calls count the rows' renders.
vi.mock('./track', async (importOriginal) => {
  const real = await importOriginal<typeof import('./track')>();
  return { ...real, trackColor: vi.fn(real.trackColor) };
});

const client = fakeClient();
vi.mock('../../client/backend', async (importOriginal) => {
  const real = await importOriginal<typeof import('../../client/backend')>();
  return { ...real, getBackend: async () => client };
});

beforeAll(() => {
  // The slider measures itself; jsdom has no observer.
  globalThis.ResizeObserver ??= class {
    observe() {}
    unobserve() {}
    disconnect() {}
  } as unknown as typeof ResizeObserver;
});

describe('track rules', () => {
  it.each([
    [{ color: null, sort_order: 0 }, 'var(--color-accent)'],
    [{ color: null, sort_order: 7 }, 'var(--color-success)'],
    [{ color: null, sort_order: -1 }, '#5fd3e8'],
    [{ color: null, sort_order: 3 }, 'var(--color-playhead)'],
    [{ color: '#123456', sort_order: 2 }, '#123456'],
  ])('%o is coloured %s', (t, colour) => expect(trackColor(t)).toBe(colour));

  it('counts failed and too short clips of the track only', () => {
    const clips = [
      clip('a', 't', { sync_status: 'failed' }),
      clip('b', 't', { sync_status: 'failed' }),
      clip('c', 't', { sync_status: 'too_short' }),
      clip('d', 't', { sync_status: 'no_audio' }),
      clip('e', 'u', { sync_status: 'failed' }),
    ];
    expect(unsyncedCount('t', clips)).toBe(3);
  });

  it('soloed means the only audible one of several', () => {
    expect(isSoloed('a', [track('a'), track('b', { muted: true })])).toBe(true);
    expect(isSoloed('a', [track('a')])).toBe(false);
    expect(isSoloed('a', [track('a'), track('b')])).toBe(false);
  });

  it.each([
    ['  Cam A  ', 'Cam B', 'Cam A', 'Cam A'],
    ['   ', 'Cam B', null, 'Cam B'],
    ['Cam B', 'Cam B', null, 'Cam B'],
    [' Cam B ', 'Cam B', null, 'Cam B'],
  ])('renaming to %j from %j sends %j and shows %j', (edit, current, send, text) =>
    expect(commitRename(edit, current)).toEqual({ send, text }),
  );
});

describe('TrackHeader', () => {
  const tracks = [
    track('t1', { name: 'Cam', volume: 0.456 }),
    track('t2', { name: 'Rec' }),
    track('t3', { name: 'Wide' }),
  ];

  beforeEach(() => {
    client.trackUpdate.mockReset();
    client.trackUpdate.mockImplementation(async () => {});
    appStore.setState({ view: view(tracks, [clip('a', 't1', { sync_status: 'failed' })]) });
  });
  afterEach(cleanup);

  const current = (id: string) => appStore.getState().view!.tracks.find((t) => t.id === id)!;
  function show(id = 't1', index = 0) {
    const Row = () => {
      const t = useAppStore((s) => s.view!.tracks.find((x) => x.id === id)) as TrackRow;
      return <TrackHeader track={t} index={index} height={72} />;
    };
    return render(
      <RadixTooltip.Provider>
        <Row />
      </RadixTooltip.Provider>,
    );
  }
  const sent = () => client.trackUpdate.mock.calls.map(([id, patch]) => [id, patch]);

  it('labels the row, marks it as a drop target and shows the unsynced count', () => {
    show();
    const row = screen.getByRole('row');
    expect(row.getAttribute('aria-label')).toBe('Track Cam · clips: 1 · on');
    expect(row.getAttribute('data-drop-track')).toBe('t1');
    expect(screen.getByText('· 1')).toBeTruthy();
  });

  it('renames with trimming; blank or unchanged names send nothing; Escape then blur saves nothing', async () => {
    show();
    const rename = async (text: string, end: 'Enter' | 'blur' | 'Escape') => {
      fireEvent.doubleClick(screen.getByText(current('t1').name));
      const field = screen.getByRole('textbox', { name: 'Track name' });
      expect(document.activeElement).toBe(field);
      fireEvent.change(field, { target: { value: text } });
      if (end === 'Enter') fireEvent.keyDown(field, { key: 'Enter' });
      else if (end === 'blur') fireEvent.blur(field);
      else {
        fireEvent.keyDown(field, { key: 'Escape' });
        fireEvent.blur(field);
      }
      await act(async () => {});
    };
    await rename('  Cam A  ', 'Enter');
    expect(sent()).toEqual([['t1', { name: 'Cam A' }]]);
    await rename('   ', 'blur');
    await rename('Cam A', 'Enter');
    await rename('Other', 'Escape');
    expect(sent()).toHaveLength(1);
    expect(current('t1').name).toBe('Cam A');
    // The field opens with the last edit text, which Escape set back.
    fireEvent.doubleClick(screen.getByText('Cam A'));
    expect((screen.getByRole('textbox', { name: 'Track name' }) as HTMLInputElement).value).toBe('Cam A');
  });

  it('right-clicking mute solos the track, shows "S", and again unmutes all', async () => {
    show();
    const mute = screen.getByRole('button', { name: 'Mute track' });
    await act(async () => void fireEvent.contextMenu(mute));
    expect(tracks.map((t) => current(t.id).muted)).toEqual([false, true, true]);
    expect(mute.textContent).toBe('S');
    expect(screen.queryByRole('menu')).toBeNull();
    await act(async () => void fireEvent.contextMenu(mute));
    expect(tracks.map((t) => current(t.id).muted)).toEqual([false, false, false]);
    expect(mute.textContent).not.toBe('S');
    await act(async () => void fireEvent.click(mute));
    expect(sent().at(-1)).toEqual(['t1', { muted: true }]);
    expect(screen.getByRole('button', { name: 'Unmute track' }).getAttribute('aria-pressed')).toBe('true');
  });

  it('shows the volume in percent, stores each step and 1 on a double click', async () => {
    show();
    const thumb = screen.getByRole('slider', { name: 'Track volume (not exported)' });
    expect(thumb.getAttribute('aria-valuenow')).toBe('46');
    await act(async () => void fireEvent.keyDown(thumb, { key: 'ArrowRight' }));
    expect(sent()).toEqual([['t1', { volume: 0.47 }]]);
    await act(async () => void fireEvent.doubleClick(thumb));
    expect(sent().at(-1)).toEqual(['t1', { volume: 1 }]);
    expect(thumb.getAttribute('aria-valuenow')).toBe('100');
  });

  it('renders again after a re-read project only when what the row shows changed', () => {
    const renders = vi.mocked(trackColor);
    const Rows = () => {
      const v = useAppStore((s) => s.view!);
      return v.tracks.map((t, i) => <TrackHeader key={t.id} track={t} index={i} height={72} />);
    };
    render(
      <RadixTooltip.Provider>
        <Rows />
      </RadixTooltip.Provider>,
    );
    renders.mockClear();
    // A job's end re-reads the project: equal tracks and clips, all new objects.
    const reread = () => structuredClone(appStore.getState().view!);
    act(() => appStore.setState({ view: reread() }));
    expect(renders).not.toHaveBeenCalled();
    const withClip = reread();
    withClip.clips.push(clip('b', 't2'));
    act(() => appStore.setState({ view: withClip }));
    // Only the row whose count changed.
    expect(renders.mock.calls.map(([t]) => (t as TrackRow).name)).toEqual(['Rec']);
    expect(screen.getAllByRole('row').map((r) => r.getAttribute('aria-label'))).toEqual([
      'Track Cam · clips: 1 · on',
      'Track Rec · clips: 1 · on',
      'Track Wide · clips: 0 · on',
    ]);
  });

  it("sends a track's writes one after another, so the last value is the one stored", async () => {
    const answers: (() => void)[] = [];
    client.trackUpdate.mockImplementation(() => new Promise<void>((r) => answers.push(r)));
    const { updateTrack } = appStore.getState();
    const writes = [0.2, 0.5, 0.8].map((volume) => updateTrack('t1', { volume }));
    await act(async () => {});
    expect(sent()).toEqual([['t1', { volume: 0.2 }]]);
    expect(current('t1').volume).toBe(0.8);
    while (answers.length > 0) {
      await act(async () => answers.shift()!());
    }
    await Promise.all(writes);
    expect(sent()).toEqual([0.2, 0.5, 0.8].map((volume) => ['t1', { volume }]));
  });
});
