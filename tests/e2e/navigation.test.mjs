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
import { makeHome, startShell, stopShell, waitForWindow, screenshot } from './helpers.mjs';
import { waitForTitle } from './support.mjs';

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
