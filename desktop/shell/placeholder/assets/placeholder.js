// Stands in for the page until it is built: shows that the shell's bridge answers.
const status = document.getElementById('status');
const q = window.__QUILLET__;
if (!q) {
  status.textContent = 'Not running inside the Quillet shell.';
} else {
  status.textContent = `Quillet ${q.version} on ${q.platform}.`;
  q.invoke('app_info', {}).then(
    (info) => { status.textContent += ` Core: ${JSON.stringify(info)}`; },
    (err) => { status.textContent += ` Core: ${err}`; });
}
