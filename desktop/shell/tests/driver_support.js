// What the drivers of the real page share (app_run/driver.js, soak/driver.js): their checks, the
// core's events, the page's project, waits and the steps bar. Prepended to a driver, after its
// `const config = {...};`, and run before the page's scripts.
const driverSupport = (label = '') => {
  const q = window.__QUILLET__;
  const checks = [];
  const check = (name, ok, detail) =>
    checks.push({ name: label + name, ok: !!ok, detail: detail === undefined ? null : detail });

  // Every core event from the start, and the project the page works on: its store is private,
  // so the id is read from the page's own calls as they pass the message handler.
  const events = [];
  for (const name of ['job:progress', 'job:done']) q.listen(name, (payload) => events.push({ name, payload }));
  let projectId = null;
  const handler = window.webkit.messageHandlers.quillet;
  const post = handler.postMessage.bind(handler);
  Object.defineProperty(handler, 'postMessage', {
    value: (message) => {
      const call = JSON.parse(message);
      const args = call.args ? JSON.parse(call.args) : {};
      if (call.name === 'media_add' && typeof args.projectId === 'string') projectId = args.projectId;
      return post(message);
    },
  });

  // Resolves with the condition's first true value, checked every `everyMs` ms, or at every
  // animation frame without it; rejects after ms.
  const until = (condition, what, ms = config.waitMs, everyMs = 0) =>
    new Promise((resolve, reject) => {
      const limit = Date.now() + ms;
      const poll = () => {
        const v = condition();
        if (v) resolve(v);
        else if (Date.now() > limit) reject(new Error(`timeout: ${what}`));
        else if (everyMs > 0) setTimeout(poll, everyMs);
        else requestAnimationFrame(poll);
      };
      poll();
    });
  const doneOf = (kind, after) => events.slice(after).find((e) => e.name === 'job:done' && e.payload.kind === kind);
  // The steps bar: the group of three buttons, one of them the current step.
  const steps = () => {
    const group = document.querySelector('button[aria-current="step"]')?.closest('[role="group"]');
    return group ? Array.from(group.querySelectorAll('button')) : [];
  };
  // The sync step as Ctrl+R finds it: pressable, with the key's hint. A running sync's step stays
  // pressable without the hint (a click cancels it), and stays so after the sync's end until the
  // page has re-read the project; Ctrl+R meanwhile starts nothing.
  const syncStep = () => (steps().length === 3 ? steps()[1] : null);
  const syncStepFree = () => !!syncStep() && !syncStep().disabled && syncStep().querySelector('.kbd') !== null;

  // What a thrown error says: WebKit's stack names the places but not the message (the wait that
  // timed out).
  const reason = (e) => (e instanceof Error ? `${e.message}\n${e.stack ?? ''}` : String(e));

  return {
    q,
    checks,
    check,
    events,
    project: () => projectId,
    until,
    doneOf,
    steps,
    syncStepFree,
    reason,
  };
};
