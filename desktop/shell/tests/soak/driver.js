// One soak run of the real page in the real program (scripts/soak-window): the generated shoot's
// device folders dropped onto the window, analysed, synchronised with Ctrl+R and exported, as a
// user would, while the machine is busy. It checks that the page never calls the import's clips
// "not analyzed" while their analysis runs, and reports the page's largest delay between a core
// event and the frame after the one that showed it, the time from the program's launch to the
// page's first paint, and what one repaint of the whole window costs. For the measure at the
// screen it paints a marker from what the page applied and rendered (see below) and reports when
// the core sent each event. Runs before the page's scripts; scripts/soak-window prepends
// `const config = {...};` and driver_support.js. Reports through "test:finish".
(() => {
  'use strict';
  const { q, checks, check, events, project, until, doneOf, syncStepFree, reason } = driverSupport();
  localStorage.setItem('quillet-settings-v2', JSON.stringify({ waveMode: 'mono', skin: 'standard', lang: 'en' }));
  const phaseText = () => document.querySelector('[role="status"]')?.textContent ?? '';

  // The marker: two pixels at the page's top-left corner, a value and its complement, which the
  // soak reads back from the X server (soak/screen.py). Its low 20 bits are the number of core
  // events the page has applied, as its event queue tells the window right after each batch: the
  // marker changes in the same task as the store, so the frame that shows a count shows what those
  // events changed, and a page that applied events late moves it late. Bit 20 is set from the
  // first render that shows the synced clips (the accessible clip list is rendered with the canvas).
  // The marker appears once the page shows its content.
  const sentAt = [];
  for (const name of ['job:progress', 'job:done', 'media:warning'])
    q.listen(name, (payload, meta) => {
      const what = `${name} ${payload.kind ?? payload.code ?? ''} ${payload.phase ?? ''} ${payload.pct ?? ''}`;
      sentAt.push([Number.isFinite(meta?.emittedAt) ? meta.emittedAt : Date.now(), what.trim()]);
    });
  let marker = null;
  let applied = 0;
  let syncedShown = 0;
  const paintMarker = () => {
    if (!marker) return;
    const v = (applied & 0xfffff) | (syncedShown << 20);
    marker[0].style.background = `#${v.toString(16).padStart(6, '0')}`;
    marker[1].style.background = `#${(v ^ 0xffffff).toString(16).padStart(6, '0')}`;
  };
  // The page's own count (ui/stores/event-frames.ts, EVENTS_APPLIED).
  addEventListener('quillet:events-applied', (e) => {
    applied = e.detail;
    paintMarker();
  });
  // Watches the clip list from the sync's start: its change to synced clips (in English, as set
  // above) is the render of the re-read after the sync's end.
  const watchSynced = () => {
    const list = document.querySelector('[data-timeline] [role="listbox"]');
    if (!list) return;
    const shown = () => Array.from(list.children).some((li) => li.textContent.endsWith(', synced'));
    const observer = new MutationObserver(() => {
      if (!shown()) return;
      observer.disconnect();
      syncedShown = 1;
      paintMarker();
    });
    observer.observe(list, { subtree: true, childList: true, characterData: true });
  };
  let contentAt = null;
  const showMarker = () => {
    contentAt = Date.now();
    marker = [0, 1].map((i) => {
      const dot = document.createElement('div');
      dot.style.cssText = `position:fixed;top:0;left:${i}px;width:1px;height:1px;z-index:2147483647;pointer-events:none`;
      document.documentElement.appendChild(dot);
      return dot;
    });
    paintMarker();
  };

  async function run() {
    await until(() => document.querySelector('main button'), 'the page ready for a drop');
    showMarker();
    const from = events.length;
    const at = { x: Math.round((innerWidth / 2) * devicePixelRatio), y: Math.round((innerHeight / 2) * devicePixelRatio) };
    const paths = config.devices.map((d) => `${config.shoot}/${d}`);
    await q.invoke('test:emit', { name: 'drag:drop', payload: { paths, position: at } });
    // From the add's answer to the analysis's end, at every frame: the clips are analysed, never
    // "not analyzed".
    const falseStates = [];
    const prepared = await until(() => {
      if (project() && /not analyzed/i.test(phaseText())) falseStates.push(phaseText());
      return doneOf('prepare', from);
    }, 'the analysis');
    check('the analysis finishes', prepared.payload.ok, prepared.payload);
    check('the clips never show as not analyzed while their analysis runs', falseStates.length === 0, falseStates.slice(0, 3));

    await until(syncStepFree, 'the sync step free');
    watchSynced();
    const beforeSync = events.length;
    await q.invoke('test:key', { key: 'r', control: true });
    const synced = await until(() => doneOf('sync', beforeSync), 'the sync');
    check('Ctrl+R syncs', synced.payload.ok, synced.payload);
    const view = await q.invoke('project_get', { projectId: project() });
    const placed = view.clips.filter((c) => c.sync_status === 'synced').length;
    check('the shoot is synchronised', view.clips.length === config.clips && placed >= config.minSynced,
      { clips: view.clips.length, placed });

    const beforeExport = events.length;
    await q.invoke('export_start', { projectId: project(), format: 'fcpx', options: { output_dir: config.exportDir } });
    const exported = await until(() => doneOf('export', beforeExport), 'the export');
    check('the export finishes', exported.payload.ok, exported.payload);
    // The page has shown the last event.
    await until(() => document.querySelector('[data-timeline]'), 'the timeline');
  }

  const frame = () => new Promise((r) => requestAnimationFrame(r));

  // What one repaint of the whole window costs on this machine, whatever the page shows: the
  // root's background alternates between two colours one unit apart for 25 frames, and the
  // median time between those frames is the floor under any delay a large change can have.
  async function wholeRepaintMs() {
    const root = document.documentElement.style;
    const times = [];
    for (let i = 0; i < 25; i++) {
      root.backgroundColor = i % 2 ? '' : 'color-mix(in srgb, var(--color-bg) 99.6%, white)';
      times.push(await frame());
    }
    root.backgroundColor = '';
    const gaps = times.slice(1).map((t, i) => t - times[i]).sort((a, b) => a - b);
    return Math.round(gaps[gaps.length >> 1]);
  }

  async function finish() {
    // A page behind the core is measured, not cut short: it has 15 s to apply what it was sent.
    await until(() => applied >= sentAt.length, 'the page applying every core event', 15000).catch(() => {});
    // Two frames: the last batch's delay is recorded at the frame after the one that showed it.
    await frame();
    await frame();
    const measures = performance.getEntriesByName('quillet:event-to-paint');
    const delays = measures.map((e) => e.duration);
    const slowest = [...measures].sort((a, b) => b.duration - a.duration).slice(0, 5)
      .map((e) => ({ at: Math.round(e.startTime), ms: Math.round(e.duration), events: String(e.detail).slice(0, 160) }));
    const paint = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint')
      ?? performance.getEntriesByType('paint')[0];
    const report = {
      checks,
      batches: delays.length,
      maxEventToPaintMs: delays.length ? Math.round(Math.max(...delays)) : null,
      firstPaintMs: paint ? Math.round(performance.timeOrigin + paint.startTime - config.launchedAt) : null,
      // For the screen's measure: when the core sent each event (and what it was), and when the page
      // showed its content.
      sentAt,
      applied,
      contentAt,
      pageStartAt: Math.round(performance.timeOrigin),
      pageStart: (() => {
        const nav = performance.getEntriesByType('navigation')[0];
        return nav && { response: Math.round(nav.responseEnd), interactive: Math.round(nav.domInteractive),
          loaded: Math.round(nav.domContentLoadedEventEnd), firstPaint: paint ? Math.round(paint.startTime) : null };
      })(),
      size: { width: innerWidth, height: innerHeight },
      slowest,
    };
    report.wholeRepaintMs = await wholeRepaintMs();
    const failed = checks.filter((c) => !c.ok).length;
    await q.invoke('test:finish', { status: failed === 0 ? 0 : 1, report });
  }

  const start = async () => {
    try {
      if (config.width) await q.invoke('test:resize', { width: config.width, height: config.height });
      await run();
    } catch (e) {
      check('the run completes', false, reason(e));
    }
    await finish();
  };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
  else start();
})();
