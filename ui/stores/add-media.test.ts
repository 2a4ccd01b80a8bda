import { describe, expect, it, vi } from 'vitest';
import type { JobKind, JobProgressEvent } from '../client/contract';
import type { CoreEvent } from './event-frames';
import { derivePhase } from '../components/phase';
import { createAppStore } from './app';
import { clip, fakeClient, track, view } from './test-fixtures';

// Every road to adding media (pickers, the Ctrl+F shortcut's picker, drops, the proxies answer)
// goes on while any job runs: the core imports beside it.
describe('adding media while a job runs', () => {
  it.each([null, 'prepare', 'sync', 'export', 'ffmpeg'] as const)('with a %s job', async (kind) => {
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
    await vi.waitFor(() => expect(client.mediaAdd).toHaveBeenCalledTimes(4));
    expect(client.mediaAdd.mock.calls.map((c) => c[1])).toEqual([['/a.mov'], ['/Cam'], ['/d.wav'], ['/p']]);
    // The choosers speak the page's language.
    expect(client.pickMedia).toHaveBeenCalledWith({ title: 'Choose media files', filterName: 'Media' });
    expect(client.pickFolders).toHaveBeenCalledWith('Choose the source folder (recorder or camera)', true);
    expect(store.getState().toasts).toEqual([]);
  });

  it('shows the sync while the new media is analysed beside it, and the analysis after the sync ends', async () => {
    const synced = view(
      [track('t1'), track('t2')],
      [clip('a', 't1', { sync_status: 'synced', sync_offset_s: 0 }), clip('b', 't2', { prepared: false })],
    );
    const client = fakeClient({ projectGet: vi.fn(async () => synced) });
    const store = createAppStore(async () => client);
    await store.getState().init();
    store.setState({ view: synced, step: 'sync' });
    const s = store.getState();
    const progress = (job_id: string, kind: JobKind) => ({
      job_id,
      kind,
      phase: kind,
      pct: 0.5,
      message: '',
      vars: null,
    });
    s.onJobProgress(progress('s', 'sync'));
    s.onJobProgress(progress('p', 'prepare'));
    expect(store.getState().job?.id).toBe('s');
    await s.onJobDone({ job_id: 'p', kind: 'prepare', ok: true, cancelled: false, error: null });
    expect(store.getState().job?.id).toBe('s');
    expect(store.getState().step).toBe('sync');
    s.onJobProgress(progress('p2', 'prepare'));
    await s.onJobDone({ job_id: 's', kind: 'sync', ok: true, cancelled: false, error: null });
    expect(store.getState().job?.id).toBe('p2');
    expect(store.getState().step).toBe('export');
  });

  it('counts the import under way from the call until its answer or failure', async () => {
    let answer: (v: ReturnType<typeof view>) => void = () => undefined;
    let refuse: (e: string) => void = () => undefined;
    const client = fakeClient();
    client.mediaAdd
      .mockImplementationOnce(() => new Promise((resolve) => (answer = resolve)))
      .mockImplementationOnce(() => new Promise((_, reject) => (refuse = reject)));
    const store = createAppStore(async () => client);
    await store.getState().init();
    const first = store.getState().addMedia(['/a'], null, true);
    await vi.waitFor(() => expect(store.getState().importing).toBe(1));
    const second = store.getState().addMedia(['/b'], null, true);
    await vi.waitFor(() => expect(store.getState().importing).toBe(2));
    answer(view([track('t1')]));
    await first;
    expect(store.getState().importing).toBe(1);
    refuse('invalid project id');
    await second;
    expect(store.getState().importing).toBe(0);
    expect(store.getState().toasts.map((t) => t.text)).toEqual(['invalid project id']);
  });

  it('adds up the counts of the imports under way, apart from the jobs, and forgets them at the last answer', async () => {
    let answer: (v: ReturnType<typeof view>) => void = () => undefined;
    const client = fakeClient();
    client.mediaAdd.mockImplementationOnce(() => new Promise((resolve) => (answer = resolve)));
    const store = createAppStore(async () => client);
    await store.getState().init();
    const adding = store.getState().addMedia(['/a', '/b'], null, true);
    await vi.waitFor(() => expect(store.getState().importing).toBe(1));
    const s = store.getState();
    const count = (job_id: string, message: string, vars: Record<string, number> | null) =>
      s.onJobProgress({ job_id, kind: 'import', phase: 'import', pct: 0, message, vars });
    count('i1', 'prog.importFound', { n: 4 });
    count('i2', 'prog.importFound', { n: 3 });
    expect(store.getState().importFiles).toEqual({ found: 7, done: 0, total: 0, probing: false });
    count('i1', 'prog.importProbe', { done: 2, total: 4 });
    expect(store.getState().importFiles?.probing).toBe(false);
    count('i2', 'prog.importProbe', { done: 1, total: 2 });
    expect(store.getState().importFiles).toEqual({ found: 6, done: 3, total: 6, probing: true });
    // An import that ended keeps its counts until the last answer: the line never counts back.
    count('i2', 'prog.importDone', null);
    expect(store.getState().importFiles).toEqual({ found: 6, done: 3, total: 6, probing: true });
    expect(store.getState().job).toBeNull();
    answer(view([track('t1')]));
    await adding;
    expect(store.getState().importFiles).toBeNull();
  });

  // The core sends an import's last counts before its answer, but they reach the store at the next
  // frame, which may come after the answer.
  describe("an import's counts applied after its answer", () => {
    // Each import's call waits for the test's answer; `line` is the busy line the status bar shows.
    const importsAnsweredByHand = async (over: Parameters<typeof fakeClient>[0] = {}) => {
      const answers: ((v: ReturnType<typeof view>) => void)[] = [];
      const client = fakeClient({
        mediaAdd: vi.fn(() => new Promise<ReturnType<typeof view>>((resolve) => answers.push(resolve))),
        ...over,
      });
      const store = createAppStore(async () => client);
      await store.getState().init();
      const line = () => {
        const st = store.getState();
        return derivePhase(st.view, null, st.importing, st.importFiles).now;
      };
      return { answers, store, s: store.getState(), line };
    };
    const counts = (job_id: string, message: string, vars: Record<string, number> | null): CoreEvent => ({
      name: 'job:progress',
      payload: { job_id, kind: 'import', phase: 'import', pct: 0, message, vars },
    });
    const late = [counts('i1', 'prog.importProbe', { done: 2, total: 2 }), counts('i1', 'prog.importDone', null)];
    it.each([
      // [case, i1's counts applied before its answer, its late frame before or during the next import]
      ['after the next import started', true, 'during'],
      ['before the next import started', true, 'before'],
      ['of an import none of whose counts came before its answer', false, 'before'],
    ] as const)("never reach the next import's line: %s", async (_, early, lateFrame) => {
      const { answers, store, s, line } = await importsAnsweredByHand();

      const first = s.addMedia(['/a'], null, true);
      await vi.waitFor(() => expect(answers).toHaveLength(1));
      if (early) {
        s.onCoreEvents([counts('i1', 'prog.importFound', { n: 2 })]);
        expect(line()).toBe('Adding media: 2 files found…');
      }
      answers[0](view([track('t1')]));
      await first;
      expect(store.getState().importFiles).toBeNull();
      if (lateFrame === 'before')
        s.onCoreEvents([...(early ? [] : [counts('i1', 'prog.importFound', { n: 2 })]), ...late]);
      const second = s.addMedia(['/b'], null, true);
      await vi.waitFor(() => expect(answers).toHaveLength(2));
      if (lateFrame === 'during') s.onCoreEvents(late);
      expect(line()).toBe('Adding media: reading the files…');
      s.onCoreEvents([counts('i2', 'prog.importFound', { n: 3 })]);
      expect(line()).toBe('Adding media: 3 files found…');
      s.onCoreEvents([counts('i2', 'prog.importProbe', { done: 1, total: 3 })]);
      expect(line()).toBe('Adding media: files read 1/3');
      answers[1](view([track('t1')]));
      await second;
      expect(store.getState().importFiles).toBeNull();
    });

    // The same through the window's event queue: counts heard before the answer, none applied before
    // it, reach the store at a frame that comes while the next import's call is under way.
    it("never reach the next import's line when heard before the answer and applied during the next", async () => {
      vi.useFakeTimers();
      try {
        let heard: (event: JobProgressEvent) => void = () => undefined;
        const { answers, store, s, line } = await importsAnsweredByHand({
          onProgress: vi.fn(async (callback: (event: JobProgressEvent) => void) => {
            heard = callback;
            return () => undefined;
          }),
        });
        const hear = (job_id: string, message: string, vars: Record<string, number> | null) =>
          heard({ job_id, kind: 'import', phase: 'import', pct: 0, message, vars });

        const first = s.addMedia(['/a'], null, true);
        await vi.waitFor(() => expect(answers).toHaveLength(1));
        hear('i1', 'prog.importFound', { n: 2 });
        hear('i1', 'prog.importProbe', { done: 2, total: 2 });
        answers[0](view([track('t1')]));
        await first;
        const second = s.addMedia(['/b'], null, true);
        // Its call goes out in microtasks alone: no timer, so no frame, runs before it.
        for (let i = 0; i < 20 && answers.length < 2; i++) await Promise.resolve();
        expect(answers).toHaveLength(2);
        await vi.advanceTimersByTimeAsync(300);
        expect(store.getState().importing).toBe(1);
        expect(line()).toBe('Adding media: reading the files…');
        hear('i2', 'prog.importFound', { n: 3 });
        await vi.advanceTimersByTimeAsync(300);
        expect(line()).toBe('Adding media: 3 files found…');
        answers[1](view([track('t1')]));
        await second;
      } finally {
        vi.useRealTimers();
      }
    });
  });

  it('cancels the imports under way when no job runs, a job before them otherwise', async () => {
    let refuse: (e: string) => void = () => undefined;
    const client = fakeClient();
    client.mediaAdd.mockImplementationOnce(() => new Promise((_, reject) => (refuse = reject)));
    const store = createAppStore(async () => client);
    await store.getState().init();
    const adding = store.getState().addMedia(['/a'], null, true);
    await vi.waitFor(() => expect(store.getState().importing).toBe(1));
    const s = store.getState();
    s.onJobProgress({
      job_id: 'i1',
      kind: 'import',
      phase: 'import',
      pct: 0,
      message: 'prog.importFound',
      vars: { n: 3 },
    });
    await s.cancelJob();
    expect(client.jobCancel.mock.calls).toEqual([['i1']]);
    s.onJobProgress({ job_id: 'p', kind: 'prepare', phase: 'prepare', pct: 0.5, message: '', vars: null });
    await s.cancelJob();
    expect(client.jobCancel.mock.calls).toEqual([['i1'], ['p']]);
    refuse('err.import_cancelled');
    await adding;
    expect(store.getState().importing).toBe(0);
    expect(store.getState().toasts.map((t) => t.text)).toEqual(['The import was cancelled']);
  });
});

describe('the warnings of successive adds', () => {
  it('drops what earlier adds reported of their outcome once an add brings clips; the rest merges', async () => {
    const w = (code: string) => ({ code, message: code, vars: null });
    const answer = (clips: string[], codes: string[]) => ({
      ...view(
        [track('t1')],
        clips.map((id) => clip(id, 't1')),
      ),
      warnings: codes.map(w),
    });
    const steps: [ReturnType<typeof answer>, string[]][] = [
      // the add's answer, the codes shown after it
      [answer(['a'], ['fps_mismatch']), ['fps_mismatch']],
      [answer(['a'], ['nothing_added', 'needs_ffmpeg']), ['fps_mismatch', 'nothing_added', 'needs_ffmpeg']],
      [answer(['a'], ['already_added']), ['fps_mismatch', 'nothing_added', 'needs_ffmpeg', 'already_added']],
      // Clips added: the earlier outcomes are false now.
      [answer(['a', 'b'], ['copies_skipped']), ['fps_mismatch', 'needs_ffmpeg', 'copies_skipped']],
      // Some files new, some already there: this add's own outcome stands.
      [answer(['a', 'b', 'c'], ['already_added']), ['fps_mismatch', 'needs_ffmpeg', 'copies_skipped', 'already_added']],
    ];
    const client = fakeClient();
    for (const [a] of steps) client.mediaAdd.mockResolvedValueOnce(a);
    const store = createAppStore(async () => client);
    await store.getState().init();
    for (const [, codes] of steps) {
      await store.getState().addMedia(['/x'], null, true);
      expect(store.getState().warnings.map((x) => x.code)).toEqual(codes);
    }
  });
});

// The core answers an add with the analysis it started; that job's first event may come seconds
// later on a busy machine, or its end before the answer.
describe('the analysis an add started', () => {
  const added = view([track('t1'), track('t2')], [clip('a', 't1'), clip('b', 't2', { prepared: false })]);
  const answer = { ...added, job: { job_id: 'p1', kind: 'prepare' as const } };
  const analysed = view([track('t1'), track('t2')], [clip('a', 't1'), clip('b', 't2')]);
  const phaseOf = (s: ReturnType<ReturnType<typeof createAppStore>['getState']>) =>
    derivePhase(s.view, s.job, s.importing, s.importFiles);

  it('is the phase from the answer on, before and after its late first event, until it ends', async () => {
    const client = fakeClient({ mediaAdd: vi.fn(async () => answer), projectGet: vi.fn(async () => analysed) });
    const store = createAppStore(async () => client);
    await store.getState().init();
    await store.getState().addMedia(['/Shoot'], null, true);
    let s = store.getState();
    expect(phaseOf(s).id).toBe('analyzing');
    expect(phaseOf(s).now).toBe('Analyzing audio: 0/1');
    expect(s.job).toMatchObject({ id: 'p1', kind: 'prepare', pct: 0 });
    s.onJobProgress({ job_id: 'p1', kind: 'prepare', phase: 'prepare', pct: 0.5, message: 'prog.loading', vars: null });
    expect(store.getState().job?.pct).toBe(0.5);
    await store.getState().onJobDone({ job_id: 'p1', kind: 'prepare', ok: true, cancelled: false, error: null });
    s = store.getState();
    expect(s.job).toBeNull();
    expect(phaseOf(s).id).toBe('ready_to_sync');
  });

  it('follows the import into an empty project without ever showing the project as it was', async () => {
    let respond: (v: typeof answer) => void = () => undefined;
    const client = fakeClient({
      mediaAdd: vi.fn(() => new Promise<typeof answer>((resolve) => (respond = resolve))),
      projectGet: vi.fn(async () => analysed),
    });
    const store = createAppStore(async () => client);
    await store.getState().init();
    // Every phase the page would show, as each store change leaves it.
    const seen = [phaseOf(store.getState()).now];
    store.subscribe((s) => {
      if (phaseOf(s).now !== seen.at(-1)) seen.push(phaseOf(s).now);
    });
    const adding = store.getState().addMedia(['/Shoot'], null, true);
    await vi.waitFor(() => expect(client.mediaAdd).toHaveBeenCalled());
    const importing = (message: string, vars: Record<string, number> | null) =>
      store.getState().onJobProgress({ job_id: 'i1', kind: 'import', phase: 'import', pct: 0, message, vars });
    importing('prog.importFound', { n: 2 });
    importing('prog.importProbe', { done: 1, total: 2 });
    importing('prog.importProbe', { done: 2, total: 2 });
    importing('prog.importDone', null);
    respond(answer);
    await adding;
    expect(seen).toEqual([
      'The project is empty',
      'Adding media: reading the files…',
      'Adding media: 2 files found…',
      'Adding media: files read 1/2',
      'Adding media: files read 2/2',
      'Analyzing audio: 0/1',
    ]);
  });

  it('stays shown when its last line and its end come in one frame, until the re-read lands', async () => {
    let reread: (v: typeof analysed) => void = () => undefined;
    const client = fakeClient({
      mediaAdd: vi.fn(async () => answer),
      projectGet: vi.fn(() => new Promise<typeof analysed>((resolve) => (reread = resolve))),
    });
    const store = createAppStore(async () => client);
    await store.getState().init();
    await store.getState().addMedia(['/Shoot'], null, true);
    store.getState().onCoreEvents([
      {
        name: 'job:progress',
        payload: { job_id: 'p1', kind: 'prepare', phase: 'prepare', pct: 1, message: 'prog.prepared', vars: null },
      },
      { name: 'job:done', payload: { job_id: 'p1', kind: 'prepare', ok: true, cancelled: false, error: null } },
    ]);
    expect(phaseOf(store.getState()).id).toBe('analyzing');
    expect(store.getState().job?.pct).toBe(1);
    await vi.waitFor(() => expect(client.projectGet).toHaveBeenCalled());
    expect(phaseOf(store.getState()).id).toBe('analyzing');
    reread(analysed);
    await vi.waitFor(() => expect(store.getState().job).toBeNull());
    expect(phaseOf(store.getState()).id).toBe('ready_to_sync');
  });

  it('never comes back when its end was heard before the answer', async () => {
    let respond: (v: typeof answer) => void = () => undefined;
    const client = fakeClient({
      mediaAdd: vi.fn(() => new Promise<typeof answer>((resolve) => (respond = resolve))),
      projectGet: vi.fn(async () => analysed),
    });
    const store = createAppStore(async () => client);
    await store.getState().init();
    const adding = store.getState().addMedia(['/Shoot'], null, true);
    await vi.waitFor(() => expect(client.mediaAdd).toHaveBeenCalled());
    await store.getState().onJobDone({ job_id: 'p1', kind: 'prepare', ok: true, cancelled: false, error: null });
    respond(answer);
    await adding;
    const s = store.getState();
    expect(s.job).toBeNull();
    expect(s.view?.clips.every((c) => c.prepared)).toBe(true);
    expect(phaseOf(s).id).toBe('ready_to_sync');
  });
});
