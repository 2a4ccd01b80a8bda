// A command held open as a chooser holds it (test:hold answers a list of paths after holdMs),
// then what the page does with a chooser's answer (a burst of commands and events), then a quiet
// page for quietMs: no command, no event, no timer but the one that ends the cycle; `cycles`
// times. The program must still be alive to report. Settings come from config.json beside this
// file.
const q = window.__QUILLET__;
const state = document.getElementById('state');

async function cycle(config, n) {
  const paths = Array.from({ length: 8 }, (_, i) => `/media/editor/SHOOT_${n}/CARD_${i}/PRIVATE/M4ROOT/CLIP/C${1000 + i}.MP4`);
  const started = performance.now();
  const chosen = await q.invoke('test:hold', { ms: config.holdMs, answer: paths });
  const held = Math.round(performance.now() - started);
  for (let i = 0; i < 60; ++i) {
    await q.invoke('plugin:app|version', {});
    if (i % 3 === 0) await q.invoke('test:emit', { name: 'test:tick', payload: { i, chosen, text: `tick ${n}.${i}` } });
  }
  state.textContent = `cycle ${n}: held ${held} ms; quiet`;
  await new Promise((resolve) => setTimeout(resolve, config.quietMs));
  return held;
}

async function main() {
  const config = await (await fetch('/config.json')).json();
  let events = 0;
  q.listen('test:tick', () => ++events);
  await q.invoke('plugin:app|version', {});
  const held = [];
  for (let n = 0; n < config.cycles; ++n) held.push(await cycle(config, n));
  await q.invoke('test:finish', {
    status: 0,
    report: [{ name: 'alive after the held commands', ok: true, detail: { held, events } }],
  });
}

main().catch((e) => q.invoke('test:finish', { status: 1, report: [{ name: 'run', ok: false, detail: String(e) }] }));
