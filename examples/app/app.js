// The example app: a small text editor on the desktop shell's files bridge, the files the shell was
// started with or handed later, the signed-in person, and what the shell says about itself.
const $ = (id) => document.getElementById(id);
const desktop = window.velmaraDesktop;
const decoder = new TextDecoder();
const encoder = new TextEncoder();
let current = null;

function say(text) {
  $('status').textContent = text;
}

async function load(path) {
  try {
    $('text').value = decoder.decode(await desktop.readFile(path));
    current = path;
    $('file').textContent = path;
    $('save').disabled = false;
    say('Opened.');
  } catch (error) {
    say('Could not open ' + path + ': ' + error.message);
  }
}

async function save(path) {
  try {
    await desktop.writeFile(path, encoder.encode($('text').value));
    current = path;
    $('file').textContent = path;
    $('save').disabled = false;
    say('Saved at ' + new Date().toLocaleTimeString() + '.');
  } catch (error) {
    say('Could not save: ' + error.message);
  }
}

function showHanded(paths) {
  $('handed').hidden = false;
  for (const path of paths) {
    const item = document.createElement('li');
    const link = document.createElement('button');
    link.className = 'link';
    link.textContent = path;
    link.addEventListener('click', () => load(path));
    item.append(link);
    $('handed-list').append(item);
  }
  if (!current && paths.length > 0) load(paths[0]);
}

function showInfo(info) {
  $('info').replaceChildren();
  for (const [key, value] of Object.entries(info)) {
    const dt = document.createElement('dt');
    dt.textContent = key;
    const dd = document.createElement('dd');
    dd.textContent = JSON.stringify(value);
    $('info').append(dt, dd);
  }
}

function showAccount(status) {
  const who = $('who');
  if (status.state === 'signed_in') {
    const user = status.user || {};
    who.textContent = 'Signed in' + (user.name ? ' as ' + user.name : '') + (user.email ? ' (' + user.email + ')' : '') + '.';
    $('sign-in').textContent = 'Account…';
  } else if (status.state === 'waiting') {
    who.textContent = 'Waiting for the code ' + status.code + ' to be approved.';
  } else {
    who.textContent = 'Not signed in.';
    $('sign-in').textContent = 'Sign in';
  }
}

if (!desktop) {
  $('where').textContent = 'This page is not running inside the Velmara desktop shell.';
} else {
  $('where').textContent = 'Running inside the Velmara desktop shell (bridge version ' + desktop.version + ').';
  $('editor').hidden = false;
  desktop.info().then(showInfo, (error) => say('The shell did not answer: ' + error.message));

  $('open').addEventListener('click', async () => {
    const paths = await desktop.openDialog({ title: 'Open a text file', filters: [{ name: 'Text', extensions: ['txt', 'md'] }] });
    if (paths && paths.length > 0) load(paths[0]);
  });
  $('save').addEventListener('click', () => current && save(current));
  $('save-as').addEventListener('click', async () => {
    const path = await desktop.saveDialog({ title: 'Save the text', defaultPath: current || 'untitled.txt', filters: [{ name: 'Text', extensions: ['txt'] }] });
    if (path) save(path);
  });

  desktop.onOpenFiles(showHanded);
  desktop.launchFiles().then((paths) => { if (paths.length > 0) showHanded(paths); });

  if (desktop.account) {
    $('account').hidden = false;
    desktop.account.onChange(showAccount);
    desktop.account.status().then(showAccount, () => {});
    $('sign-in').addEventListener('click', () => desktop.account.open().catch((error) => say(error.message)));
  }
}
