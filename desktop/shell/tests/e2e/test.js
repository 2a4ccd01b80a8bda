// Drives the real window from inside: the bridge, events, media through the loopback server,
// local storage across runs, the policy. Reports through the test-only "test:finish".
const q = window.__QUILLET__;
const checks = [];
const log = document.getElementById('log');

function check(name, ok, detail) {
  checks.push({ name, ok: !!ok, ms: Math.round(performance.now()), detail: detail === undefined ? null : detail });
  const li = document.createElement('li');
  li.textContent = `${ok ? 'PASS' : 'FAIL'} ${name}`;
  log.appendChild(li);
}

function withTimeout(promise, ms, what) {
  return Promise.race([promise, new Promise((_, rej) => setTimeout(() => rej(`timeout: ${what}`), ms))]);
}

function once(el, event) {
  return new Promise((res, rej) => {
    el.addEventListener(event, res, { once: true });
    el.addEventListener('error', () => rej(`media error ${el.error && el.error.code}`), { once: true });
  });
}

async function playAndSeek(tag, url) {
  const el = document.createElement(tag);
  el.muted = true;
  el.preload = 'auto';
  if (tag === 'video') { el.width = 320; el.height = 240; }
  document.getElementById('media').appendChild(el);
  el.src = url;
  await withTimeout(once(el, 'loadedmetadata'), 15000, `${tag} metadata`);
  const duration = el.duration;
  await el.play();
  await withTimeout(new Promise((res) => {
    const tick = () => (el.currentTime > 0.2 ? res() : setTimeout(tick, 50));
    tick();
  }), 15000, `${tag} playing`);
  el.pause();
  el.currentTime = 2.0;
  await withTimeout(once(el, 'seeked'), 15000, `${tag} seek`);
  return { duration, position: el.currentTime };
}

// As the page's player does it: a 2 × 2 video element with sound, its time read while it plays.
async function playsLikeThePlayer(url) {
  const el = document.createElement('video');
  el.playsInline = true;
  el.preload = 'auto';
  el.width = 2;
  el.height = 2;
  el.volume = 0.8;
  document.getElementById('media').appendChild(el);
  el.src = url;
  try {
    await el.play();
    await withTimeout(new Promise((res) => {
      const tick = () => (el.currentTime > 0.5 ? res() : setTimeout(tick, 50));
      tick();
    }), 15000, 'clip playing past 0.5 s');
    return { currentTime: el.currentTime, muted: el.muted, paused: el.paused };
  } finally {
    el.pause();
    el.remove();
  }
}

async function mediaRefused(url) {
  const el = document.createElement('audio');
  el.src = url;
  try {
    await withTimeout(once(el, 'loadedmetadata'), 10000, 'outside file');
    return false;
  } catch (e) {
    return String(e).startsWith('media error');
  }
}

async function finish() {
  const failed = checks.filter((c) => !c.ok).length;
  await q.invoke('test:finish', { status: failed === 0 && checks.length > 0 ? 0 : 1, report: checks });
}

async function main() {
  const cfg = await (await fetch('/config.json')).json();
  check('bridge present', q && q.platform === 'linux' && q.version === cfg.version, q && { platform: q.platform, version: q.version });
  check('inline script without a hash blocked', window.__inlineRan !== true);
  if (cfg.phase === 'rendering') {
    // WebKit renders 3D transforms only while it composites.
    const composited = matchMedia('(-webkit-transform-3d)').matches;
    check('composited as the shell chose', composited === cfg.composited, { composited });
    // Frames come only where the window paints the page.
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    check('painted', true);
    return finish();
  }
  if (cfg.phase === 'read') {
    check('local storage kept from the last run', localStorage.getItem('quillet-test') === cfg.token,
          localStorage.getItem('quillet-test'));
    check('new windows refused', window.open('https://example.com/') === null);
    const a = document.createElement('a');
    a.href = 'http://127.0.0.1:9/elsewhere';
    document.body.appendChild(a);
    a.click();
    await new Promise((r) => setTimeout(r, 300));
    check('still on the app after a link away', location.origin === 'quillet://app', location.href);
    return finish();
  }
  localStorage.setItem('quillet-test', cfg.token);

  check('shell command answers', (await q.invoke('plugin:app|version')) === cfg.version);
  const refused = await q.invoke('plugin:process|exit', { code: 0 }).then(() => null, (e) => e);
  check('process exit refused', typeof refused === 'string' && refused.includes('not allowed'), refused);
  const core = await q.invoke('app_info', {}).then((v) => ({ value: v }), (e) => ({ error: e }));
  check('core command round-trips', ('value' in core && core.value !== undefined) || typeof core.error === 'string', core);

  // Keys in sorted order: the shell reads arguments into a sorted map.
  const nasty = { list: [1, 2.5, null, true], text: '</script><script>window.__pwned=1</script>"\'\\`${x}\u2028', u: 'ü ✓' };
  const arrived = new Promise((res) => {
    const stop = q.listen('job:progress', (p) => { stop(); res(p); });
  });
  await q.invoke('test:emit', { name: 'job:progress', payload: nasty });
  const payload = await withTimeout(arrived, 5000, 'event');
  check('event arrives intact', JSON.stringify(payload) === JSON.stringify(nasty) && !window.__pwned, payload);

  for (const [tag, path] of [['video', cfg.mp4], ['audio', cfg.wav]]) {
    try {
      const r = await playAndSeek(tag, q.mediaUrl(path));
      check(`${tag} plays and seeks`, Math.abs(r.duration - 3) < 0.2 && Math.abs(r.position - 2) < 0.3, r);
    } catch (e) {
      check(`${tag} plays and seeks`, false, String(e));
    }
  }
  try {
    const r = await playsLikeThePlayer(q.mediaUrl(cfg.wav));
    check('clip plays with sound past 0.5 s', r.currentTime > 0.5 && !r.muted && !r.paused, r);
  } catch (e) {
    check('clip plays with sound past 0.5 s', false, String(e));
  }
  check('file outside the database refused', await mediaRefused(q.mediaUrl(cfg.outside)));

  const snap = await q.invoke('test:snapshot', { path: cfg.snapshot }).catch((e) => ({ error: e }));
  check('snapshot saved', snap && snap.width > 0, snap);
  return finish();
}

setTimeout(() => { check('finished in time', false); finish(); }, 90000);
main().catch((e) => { check('test page ran', false, String(e)); finish(); });
