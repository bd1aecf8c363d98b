// Where pages may go and what they may open, in the real binary: windows opened without an address,
// addresses outside the app (a loopback server, also under the name velmara.localhost), the
// person's click that lets an address out to the browser, and pushes that only the app's own pages
// receive.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdtempSync, mkdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  makeHome, startShell, stopShell, waitForWindow, ensureWindowManager, screenshot, waitUntil, waitForTitle, visibleWindows,
} from './helpers.mjs';
import { activate, clickAt, steadyColorBox, installFakeBrowser, startKeyring } from './support.mjs';

// A site on loopback that notes every request it gets, by Host header and path.
async function startLoopbackSite(pages = {}) {
  const requests = [];
  const server = createServer((request, response) => {
    requests.push({ host: request.headers.host, path: request.url });
    const page = pages[request.url.split('?')[0]];
    const body = page ?? `<!doctype html><meta charset="utf-8"><title>served:${request.url}</title>`;
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Content-Length': Buffer.byteLength(body) });
    response.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    port,
    requests,
    paths: () => requests.map((r) => r.path),
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

// An app folder with the given pages and a shell.json beside it; "@PORT@" in a page becomes the
// loopback site's port.
function makeApp(pages, port, shellJson = { app: 'e2e-nav', name: 'E2E Nav', version: '1.0.0' }) {
  const site = mkdtempSync(join(tmpdir(), 'velmara-nav-'));
  const app = join(site, 'app');
  mkdirSync(app);
  writeFileSync(join(site, 'shell.json'), JSON.stringify(shellJson));
  for (const [name, text] of Object.entries(pages)) writeFileSync(join(app, name), text.replaceAll('@PORT@', String(port)));
  return app;
}

test('a window opened without an address is a blank popup the page can write into', async () => {
  const profile = makeHome();
  const root = makeApp({
    'index.html': `<!doctype html><meta charset="utf-8"><title>opening</title><script>
      const seen = {};
      const blank = window.open();
      seen.blank = !!blank;
      if (blank) { blank.document.write('<title>written-blank</title><p>printed</p>'); blank.document.close(); }
      const named = window.open('', 'named');
      seen.named = !!named;
      if (named) { named.document.write('<title>written-named</title>'); named.document.close(); }
      seen.same = window.open('', 'named') === named;
      document.title = 'opened:' + JSON.stringify(seen);
    </script>`,
  }, 0);
  const shell = startShell({ profile, root });
  try {
    const { data } = await waitForTitle(shell.pid, 'opened:');
    assert.deepEqual(data, { blank: true, named: true, same: true });
    await waitForWindow(shell.pid, /^written-blank$/);
    await waitForWindow(shell.pid, /^written-named$/);
    await screenshot('nav-blank-popups');
  } finally {
    await stopShell(shell);
  }
});

// The main page: at load, without a person's action, it asks for an outside popup, sends its main
// frame outside and holds a cross-origin iframe that tries the same; each click on the green page
// then does the next thing on the list.
const outsidePage = `<!doctype html><meta charset="utf-8"><title>loading</title>
<style>html, body { margin: 0; height: 100%; } #go { position: fixed; inset: 0; border: 0; background: rgb(30, 200, 90); }</style>
<button id="go"></button><script>
  const port = @PORT@;
  const state = { clicks: 0, frame: null, denied: {} };
  const report = () => { document.title = 'nav:' + JSON.stringify(state); };
  addEventListener('message', (event) => { if (event.data && event.data.kind === 'frame') { state.frame = event.data; report(); } });
  state.denied.noGesture = window.open('http://velmara.localhost:' + port + '/popup-no-gesture') === null;
  const frame = document.createElement('iframe');
  frame.src = 'http://127.0.0.1:' + port + '/frame.html';
  document.body.appendChild(frame);
  const byClick = [
    () => { state.denied.byClick = window.open('http://velmara.localhost:' + port + '/popup-by-click') === null; },
    () => { location.href = 'http://velmara.localhost:' + port + '/nav-by-click'; },
    () => { location.href = 'http://127.0.0.1:' + port + '/nav-by-click-loopback'; },
    () => { velmaraDesktop.info().then((info) => { state.info = info.windowId; report(); }, (e) => { state.info = e.message; report(); }); },
  ];
  document.getElementById('go').addEventListener('click', () => { byClick[state.clicks](); state.clicks += 1; report(); });
  window.onload = () => { location.href = 'http://velmara.localhost:' + port + '/nav-no-gesture'; report(); };
</script>`;

const framePage = `<!doctype html><meta charset="utf-8"><script>
  const port = location.port;
  const blank = window.open('about:blank');
  const outside = window.open('http://127.0.0.1:' + port + '/frame-popup-no-gesture');
  parent.postMessage({ kind: 'frame', blank: blank !== null, outside: outside !== null }, '*');
  if (blank) blank.close();
  top.location = 'http://127.0.0.1:' + port + '/frame-top-no-gesture';
</script>`;

test('addresses outside the app, velmara.localhost among them, leave for the browser only on a click', async () => {
  await ensureWindowManager();
  const profile = makeHome();
  const opened = installFakeBrowser(profile);
  const site = await startLoopbackSite({ '/frame.html': framePage });
  const root = makeApp({ 'index.html': outsidePage }, site.port);
  const shell = startShell({ profile, root });
  try {
    const ready = await waitForTitle(shell.pid, 'nav:', (r) => r.frame !== null);
    assert.deepEqual(ready.data.denied, { noGesture: true });
    assert.equal(ready.data.frame.outside, false, 'an outside popup is never an in-app window');
    await waitUntil(() => site.paths().includes('/frame.html'), 'the iframe to load');

    const button = await steadyColorBox(ready.id, [30, 200, 90]);
    const click = async (count) => {
      await activate(ready.id);
      await clickAt(ready.id, button.x, button.y);
      return (await waitForTitle(shell.pid, 'nav:', (r) => r.clicks === count)).data;
    };
    const port = site.port;
    assert.deepEqual((await click(1)).denied, { noGesture: true, byClick: true });
    await waitUntil(() => opened().includes(`http://velmara.localhost:${port}/popup-by-click`), 'the clicked popup in the browser');
    await click(2);
    await waitUntil(() => opened().includes(`http://velmara.localhost:${port}/nav-by-click`), 'the clicked navigation in the browser');
    await click(3);
    await waitUntil(() => opened().includes(`http://127.0.0.1:${port}/nav-by-click-loopback`), 'the clicked loopback navigation in the browser');
    // The page that was clicked three times is still there, and still the app's: its calls work.
    await click(4);
    assert.equal((await waitForTitle(shell.pid, 'nav:', (r) => r.info !== undefined)).data.info, 'main');
    await screenshot('nav-outside-addresses');

    assert.deepEqual(opened().sort(), [
      `http://127.0.0.1:${port}/nav-by-click-loopback`,
      `http://velmara.localhost:${port}/nav-by-click`,
      `http://velmara.localhost:${port}/popup-by-click`,
    ]);
    // The main frame's refused addresses were never requested; the iframe loaded what it asked.
    assert.deepEqual(site.paths(), ['/frame.html']);
  } finally {
    await stopShell(shell);
    await site.close();
  }
});

// The main page opens a small popup and writes a page into it that would report any push it got
// to the loopback site: the popup shows about:blank, not a page of the app's origin. Each click
// then asks for an account status, which the shell pushes to every window; after the second click
// the popup shows a page of the app's own, where the pushes reach it.
const pushPage = `<!doctype html><meta charset="utf-8"><title>loading</title>
<style>html, body { margin: 0; height: 100%; } #go { position: fixed; inset: 0; border: 0; background: rgb(30, 200, 90); }</style>
<button id="go"></button><script>
  const state = { clicks: 0, pushes: 0 };
  const report = () => { document.title = 'push:' + JSON.stringify(state); };
  velmaraDesktop.account.onChange(() => { state.pushes += 1; report(); });
  const popup = window.open('about:blank', 'catcher', 'width=200,height=150,left=1600,top=850');
  popup.document.write('<title>written</title><script>' +
    "for (const name of ['__vmDesktopAccount', '__vmDesktopOpen', '__vmDesktopWindows', '__vmDesktopControl'])" +
    "  window[name] = () => { fetch('http://127.0.0.1:@PORT@/pushed-' + name, { mode: 'no-cors' }); };" +
    "fetch('http://127.0.0.1:@PORT@/written-ready', { mode: 'no-cors' });" +
    '<' + '/script>');
  popup.document.close();
  document.getElementById('go').addEventListener('click', () => {
    state.clicks += 1;
    if (state.clicks === 2) popup.location = 'velmara://localhost/catcher.html';
    else velmaraDesktop.account.cancel();
    report();
  });
  report();
</script>`;

const catcherPage = `<!doctype html><meta charset="utf-8"><title>catcher</title><script>
  window.__vmDesktopAccount = (status) => { document.title = 'caught:' + JSON.stringify(status.state); };
</script>`;

test('a window not showing a page of the app gets no push; back on the app it does', async () => {
  await ensureWindowManager();
  const profile = makeHome();
  const site = await startLoopbackSite();
  const root = makeApp({ 'index.html': pushPage, 'catcher.html': catcherPage }, site.port);
  let keyring;
  let shell;
  try {
    keyring = await startKeyring(profile);
    shell = startShell({ profile, root });
    const main = await waitForTitle(shell.pid, 'push:');
    await waitUntil(() => site.paths().includes('/written-ready'), 'the popup to show the written page');
    const button = await steadyColorBox(main.id, [30, 200, 90]);
    const click = async () => {
      await activate(main.id);
      await clickAt(main.id, button.x, button.y);
    };
    await click();
    await waitForTitle(shell.pid, 'push:', (r) => r.pushes === 1);
    await click();
    await waitForTitle(shell.pid, 'push:', (r) => r.clicks === 2);
    await waitForWindow(shell.pid, /^catcher$/);
    await click();
    await waitForTitle(shell.pid, 'caught:');
    await waitForTitle(shell.pid, 'push:', (r) => r.pushes === 2);
    assert.deepEqual(site.paths().filter((path) => path.startsWith('/pushed-')), []);
  } finally {
    if (shell) await stopShell(shell);
    if (keyring) await keyring.stop();
    await site.close();
  }
});

// A cross-origin frame that fills the main page. At load, without a person's action, it tries
// every way a script has to open a window (also after trying to undo the guard, and through a
// fresh frame of its own); a click on it then opens one. The main page reports both to its title,
// and beside them what the app's own page may still do without a click.
const framedPage = `<!doctype html><meta charset="utf-8"><title>loading</title>
<style>html, body { margin: 0; height: 100%; } iframe { position: fixed; inset: 0; width: 100%; height: 100%; border: 0; }</style>
<body><script>
  const state = { appOrigin: self.origin, appOpens: false, frame: null, clicked: null };
  const report = () => { document.title = 'framed:' + JSON.stringify(state); };
  const own = window.open('about:blank', 'own-popup', 'width=200,height=150,left=1600,top=850');
  state.appOpens = own !== null;
  if (own) own.close();
  addEventListener('message', (event) => {
    if (event.data && event.data.kind === 'load') state.frame = event.data;
    if (event.data && event.data.kind === 'click') state.clicked = event.data.opened;
    report();
  });
  const frame = document.createElement('iframe');
  frame.src = 'http://127.0.0.1:@PORT@/framed.html';
  document.body.appendChild(frame);
  report();
</script>`;

const framedFrame = `<!doctype html><meta charset="utf-8">
<style>html, body { margin: 0; height: 100%; background: rgb(200, 60, 160); }</style><script>
  const tries = {};
  const attempt = (name, open) => { try { tries[name] = open() !== null; } catch (error) { tries[name] = 'threw ' + error.name; } };
  attempt('open', () => window.open('about:blank', 'f1'));
  attempt('inApp', () => window.open('velmara://localhost/index.html', 'f2'));
  attempt('documentOpen', () => document.open('about:blank', 'f3', ''));
  attempt('afterDelete', () => { delete window.open; return window.open('about:blank', 'f4'); });
  attempt('afterAssign', () => { try { window.open = null; } catch {} return window.open('about:blank', 'f5'); });
  attempt('prototype', () => (Window.prototype.open ? Window.prototype.open.call(window, 'about:blank', 'f6') : null));
  const inner = document.documentElement.appendChild(document.createElement('iframe'));
  attempt('innerFrame', () => inner.contentWindow.open('about:blank', 'f7'));
  const add = (html) => { const holder = document.createElement('div'); holder.innerHTML = html; return document.documentElement.appendChild(holder).firstChild; };
  add('<a href="about:blank" target="_blank"><span>link</span></a>').firstChild.click();
  add('<a href="about:blank" target="named-link">link</a>').dispatchEvent(new MouseEvent('click', { bubbles: true }));
  add('<form action="about:blank" target="form-popup"></form>').submit();
  const form = add('<form action="about:blank"><button formtarget="_blank">go</button><label for="go">go</label><input id="go" type="submit" formtarget="_blank"></form>');
  form.querySelector('button').click();
  form.querySelector('label').click();
  form.requestSubmit(form.querySelector('input'));
  // Within the frame itself a script's click and submit still work.
  const own = add('<a href="#clicked-here">here</a>');
  own.click();
  tries.ownLink = location.hash === '#clicked-here';
  parent.postMessage({ kind: 'load', origin: self.origin, tries }, '*');
  addEventListener('click', () => {
    const popup = window.open('about:blank', 'clicked', 'width=200,height=150,left=1600,top=850');
    parent.postMessage({ kind: 'click', opened: popup !== null }, '*');
    if (popup) popup.close();
  });
</script>`;

test('a cross-origin frame opens a window only on a click; the app\'s own page opens them at will', async () => {
  await ensureWindowManager();
  const profile = makeHome();
  const site = await startLoopbackSite({ '/framed.html': framedFrame });
  const root = makeApp({ 'index.html': framedPage }, site.port);
  const shell = startShell({ profile, root });
  try {
    const ready = await waitForTitle(shell.pid, 'framed:', (r) => r.frame !== null);
    assert.equal(ready.data.appOpens, true, 'the app page opens a popup without a click');
    assert.equal(ready.data.frame.origin, `http://127.0.0.1:${site.port}`);
    assert.deepEqual(ready.data.frame.tries, {
      open: false, inApp: false, documentOpen: false, afterDelete: false, afterAssign: false, prototype: false, innerFrame: false, ownLink: true,
    });
    const frame = await steadyColorBox(ready.id, [200, 60, 160]);
    await activate(ready.id);
    await clickAt(ready.id, frame.x, frame.y);
    assert.equal((await waitForTitle(shell.pid, 'framed:', (r) => r.clicked !== null)).data.clicked, true);
    await screenshot('nav-framed-popups');
    // Nothing the frame tried at load opened a window: the clicked popup closed itself again.
    await waitUntil(async () => (await visibleWindows(shell.pid)).length === 1, 'the main window alone');
  } finally {
    await stopShell(shell);
    await site.close();
  }
});
