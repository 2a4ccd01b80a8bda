// Drives the real page inside the real program as a user would: the shoot folder arrives as a
// window drop, Ctrl+R and Ctrl+. are key presses through GTK, results are read back through the
// core. Runs before the page's own scripts (the test prepends `const config = {...};` and
// driver_support.js), once per run of the program, each run in one look (skin and language); the
// first run also exports and cancels a sync. Reports through "test:finish"; the test program
// checks the report against the shoot.
(() => {
  'use strict';
  const look = config.look;
  const { q, checks, check, events, project, until, doneOf, steps, syncStepFree, reason } =
    driverSupport(`[${look.skin}/${look.lang}] `);
  // The settings store reads these once, when the page's script loads after this one.
  localStorage.setItem('quillet-settings-v2', JSON.stringify({ waveMode: 'mono', skin: look.skin, lang: look.lang }));

  const failAfter = (ms, what) => new Promise((_, reject) => setTimeout(() => reject(new Error(`timeout: ${what}`)), ms));
  // This driver's waits look every 25 ms.
  const waitFor = (condition, what, ms = config.waitMs) => until(condition, what, ms, 25);
  const key = (name) => q.invoke('test:key', { key: name, control: true });
  const plainKey = (name) => q.invoke('test:key', { key: name, control: false });
  // A click of the first mouse button in the middle of the element, through GTK.
  const clickOn = (el) => {
    const r = el.getBoundingClientRect();
    return q.invoke('test:click', { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) });
  };

  // What a user sees: the rendered text and the values of fields (names may be editable).
  const visibleText = () =>
    [document.body.innerText, ...Array.from(document.querySelectorAll('input, textarea'), (e) => e.value)].join('\n');
  const currentStep = () => steps().findIndex((e) => e.getAttribute('aria-current') === 'step');
  const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  // The sync step free once the page shows the core's events seen so far: it applies them at the
  // next animation frame, and until then shows the step free beside a job that has just ended
  // (the export this driver started, a sync), whose record Ctrl+R would meet a moment later.
  const syncStepFreeNow = async (what) => {
    await frames();
    return waitFor(syncStepFree, what);
  };
  const view = () => q.invoke('project_get', { projectId: project() });
  const syncResults = (v) => v.clips.map((c) => [c.file_path, c.sync_status, c.sync_offset_s]);

  // The shoot folder dropped onto the window; the tracks, named after the devices, once analysed.
  async function dropAndAnalyse() {
    await waitFor(() => document.querySelector('main button'), 'the page ready for a drop');
    const from = events.length;
    const at = { x: Math.round(innerWidth / 2 * devicePixelRatio), y: Math.round(innerHeight / 2 * devicePixelRatio) };
    // The device folders picked together in one drop, or the shoot folder that holds them.
    const paths = look.drop === 'devices' ? config.devices.map((d) => `${config.shoot}/${d}`) : [config.shoot];
    await q.invoke('test:emit', { name: 'drag:drop', payload: { paths, position: at } });
    await waitFor(() => project(), 'the page adding the drop');
    const names = await waitFor(() => {
      const text = visibleText();
      return config.devices.every((d) => text.includes(d)) && config.devices;
    }, 'the device tracks shown').catch(() => null);
    check('tracks named after the devices appear', names !== null, names === null ? visibleText() : null);
    const prepared = await waitFor(() => doneOf('prepare', from), 'the analysis');
    check('the analysis finishes', prepared.payload.ok, prepared.payload);
    const v = await view();
    check('every clip analysed', v.clips.length > 0 && v.clips.every((c) => c.prepared),
      v.clips.map((c) => [c.display_name, c.prepared]));
    check('one track per device', JSON.stringify(v.tracks.map((t) => t.name).sort()) === JSON.stringify([...config.devices].sort()),
      v.tracks.map((t) => t.name));
  }

  // Ctrl+R once the sync step can be pressed; the finished sync's event.
  async function syncByKey() {
    await syncStepFreeNow('the sync step free');
    const from = events.length;
    await key('r');
    const done = await waitFor(() => doneOf('sync', from), 'the sync');
    check('Ctrl+R syncs', done.payload.ok, done.payload);
    await waitFor(() => currentStep() === 2 && syncStepFree(), 'the export step after the sync');
    return view();
  }

  async function snapshot() {
    const root = document.documentElement;
    check('the stored skin and language in effect', root.lang === look.lang && root.dataset.skin === look.skin,
      { lang: root.lang, skin: root.dataset.skin });
    await frames();
    const shot = await q.invoke('test:snapshot', { path: look.shot });
    check('screenshot saved', shot && shot.width > 0, shot);
  }

  // Ctrl+R, and Ctrl+. right after it, as a user presses them: the page knows the sync from the
  // core's answer, before any event of the job, and a cancel pressed even before that answer
  // reaches it. The page stays on the sync step the start chose (a finished sync would move it on
  // to the export), and the stored results stay as they were before it started.
  async function cancelledSync() {
    await syncStepFreeNow('the sync step free');
    const before = await view();
    const from = events.length;
    await key('r');
    await key('period');
    const done = await waitFor(() => doneOf('sync', from), 'the sync ending');
    check('a sync cancelled with Ctrl+. right after Ctrl+R', done.payload.cancelled && !done.payload.ok, done.payload);
    await syncStepFreeNow('the page idle after the cancel');
    check('the sync step stays after a cancelled sync', currentStep() === 1, { after: currentStep() });
    const after = await view();
    check('the stored sync results stay after a cancelled sync',
      JSON.stringify(syncResults(after)) === JSON.stringify(syncResults(before)));
  }

  // Space after a click on a track's speaker and on the zoom button: the click keeps the button
  // focused in WebKitGTK, and Space plays (the player's button shows pause) without pressing the
  // button again.
  async function spaceAfterClicks() {
    const playing = () => document.querySelector('section svg.lucide-pause') !== null;
    const paused = () => document.querySelector('section svg.lucide-play') !== null;
    await plainKey('p');
    await waitFor(paused, 'the player shown');
    const speaker = document.querySelector('[data-drop-track] button[aria-pressed]');
    await clickOn(speaker);
    const muted = await waitFor(() => speaker.getAttribute('aria-pressed') === 'true', 'the track muted').catch(() => false);
    check('a click on a speaker mutes its track', muted);
    // What makes Space go astray: WebKitGTK leaves the clicked button focused.
    check('the clicked speaker keeps the focus', document.activeElement === speaker);
    await plainKey('space');
    const played = await waitFor(playing, 'playing after a speaker click').catch(() => false);
    check('Space after a click on a speaker plays', played && speaker.getAttribute('aria-pressed') === 'true',
      { focused: document.activeElement && document.activeElement.outerHTML.slice(0, 120), pressed: speaker.getAttribute('aria-pressed') });
    await plainKey('space');
    await waitFor(paused, 'paused again');
    await clickOn(speaker);
    await waitFor(() => speaker.getAttribute('aria-pressed') === 'false', 'the track heard again');

    const slider = document.querySelector('input[type="range"]');
    const zoomIn = slider.parentElement.querySelector('svg.lucide-plus').closest('button');
    const before = slider.value;
    await clickOn(zoomIn);
    const zoomed = await waitFor(() => slider.value !== before && slider.value, 'zoomed in').catch(() => null);
    check('a click on the zoom button zooms in', zoomed !== null, { before, after: slider.value });
    await plainKey('space');
    const played2 = await waitFor(playing, 'playing after a zoom click').catch(() => false);
    check('Space after a click on the zoom button plays', played2 && slider.value === zoomed,
      { focused: document.activeElement && document.activeElement.outerHTML.slice(0, 120), zoom: slider.value, zoomed });
    await plainKey('space');
    await waitFor(paused, 'paused after the zoom check');
  }

  async function exportFcpxml() {
    const from = events.length;
    await q.invoke('export_start', { projectId: project(), format: 'fcpx', options: { output_dir: config.exportDir } });
    const done = await waitFor(() => doneOf('export', from), 'the export');
    check('the FCPXML export finishes', done.payload.ok, done.payload);
    const history = await q.invoke('export_history', { projectId: project() });
    return history.length > 0 ? history[0].output_paths : [];
  }

  let run = null;
  async function finish() {
    const failed = checks.filter((c) => !c.ok).length;
    await q.invoke('test:finish', { status: failed === 0 ? 0 : 1, report: { checks, run } });
  }

  async function main() {
    await dropAndAnalyse();
    const synced = await syncByKey();
    await snapshot();
    await spaceAfterClicks();
    run = { projectId: project(), clips: synced.clips, tracks: synced.tracks.map((t) => ({ id: t.id, name: t.name })) };
    if (config.exportAndCancel) {
      run.exports = await exportFcpxml();
      await cancelledSync();
    }
    await finish();
  }

  const start = () =>
    Promise.race([main(), failAfter(config.totalMs, 'the whole run')]).catch((e) => {
      check('the run completes', false, reason(e));
      return finish();
    });
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
  else start();
})();
