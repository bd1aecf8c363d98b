// The example app: shows what the desktop shell tells it about itself.
const where = document.getElementById('where');
const list = document.getElementById('info');

function show(info) {
  list.replaceChildren();
  for (const [key, value] of Object.entries(info)) {
    const dt = document.createElement('dt');
    dt.textContent = key;
    const dd = document.createElement('dd');
    dd.textContent = JSON.stringify(value);
    list.append(dt, dd);
  }
}

const desktop = window.velmaraDesktop;
if (!desktop) {
  where.textContent = 'This page is not running inside the Velmara desktop shell.';
} else {
  where.textContent = 'Running inside the Velmara desktop shell (bridge version ' + desktop.version + ').';
  desktop.info().then(show, (error) => {
    where.textContent = 'The shell did not answer: ' + error.message;
  });
}
