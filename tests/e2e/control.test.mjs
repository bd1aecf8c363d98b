// The control server of the suite's hub, spoken to over HTTP by a local client.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { cpSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { makeHome, startShell, stopShell, waitForWindow, waitForTitle, fixture, repo } from './helpers.mjs';

// The suite example as shipped, with one script added that presses its Start button and reports
// the server, in place of the person who would copy the token from the hub.
function suiteExampleWithStartPressed() {
  const root = mkdtempSync(join(tmpdir(), 'velmara-suite-example-'));
  cpSync(join(repo, 'examples', 'suite'), root, { recursive: true });
  const page = join(root, 'app', 'index.html');
  const pressStart = `<script>
document.getElementById('control-start').click();
(async () => {
  for (;;) {
    const status = await velmaraDesktop.control.server();
    if (status.running) { document.title = 'report:' + JSON.stringify({ status }); return; }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
})();
</script>
</body>`;
  writeFileSync(page, readFileSync(page, 'utf8').replace('</body>', pressStart));
  return join(root, 'app');
}

async function rpc(status, path, message, headers = {}) {
  const response = await fetch(`http://127.0.0.1:${status.port}${path}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${status.token}`, ...headers },
    body: typeof message === 'string' ? message : JSON.stringify(message),
  });
  const text = await response.text();
  return { status: response.status, headers: response.headers, text, body: text ? JSON.parse(text) : null };
}

test('a local client talks to the hub page through the control server', async () => {
  const profile = makeHome();
  const shell = startShell({ profile, root: fixture('control') });
  try {
    const { data: report } = await waitForTitle(shell.pid, 'report:');
    assert.equal(report.error, undefined);
    const { status } = report;
    assert.equal(status.running, true);
    assert.equal(status.url, `http://127.0.0.1:${status.port}/mcp`);
    assert.match(status.token, /^[A-Za-z0-9_-]{43}$/);

    const init = await rpc(status, '/mcp', { jsonrpc: '2.0', id: 1, method: 'initialize', params: {} });
    assert.equal(init.status, 200);
    assert.equal(init.body.result.serverInfo.name, 'e2e-hub');
    const session = init.headers.get('mcp-session-id');
    assert.match(session, /^[0-9a-f]{32}$/);
    assert.equal(init.headers.get('cache-control'), 'no-store');

    const echo = await rpc(status, '/mcp', { jsonrpc: '2.0', id: 2, method: 'echo', params: { b: 1, a: 2 } },
      { 'Mcp-Session-Id': session });
    assert.equal(echo.status, 200);
    assert.deepEqual(echo.body.result.echo, { a: 2, b: 1 });
    assert.equal(echo.body.result.session, session);

    const plain = await rpc(status, '/control', { jsonrpc: '2.0', id: 'x', method: 'echo', params: [1] },
      { 'X-Velmara-Session': 'e2e client' });
    assert.equal(plain.status, 200);
    assert.deepEqual(plain.body.result.echo, [1]);

    // Members are handed over as sent: "__proto__" stays a member and sets no prototype.
    const proto = await rpc(status, '/control', '{"jsonrpc":"2.0","id":7,"method":"echo","params":{"__proto__":{"a":1}}}');
    assert.equal(proto.text, '{"id":7,"jsonrpc":"2.0","result":{"echo":{"__proto__":{"a":1}},"session":"control:control"}}');

    const thrown = await rpc(status, '/control', { jsonrpc: '2.0', id: 3, method: 'throws' });
    assert.deepEqual(thrown.body, { error: { code: -32603, message: 'Internal error' }, id: 3, jsonrpc: '2.0' });

    // A hub page without a listener answers by itself.
    await rpc(status, '/control', { jsonrpc: '2.0', id: 5, method: 'unlisten' });
    const unheard = await rpc(status, '/control', { jsonrpc: '2.0', id: 6, method: 'echo' });
    assert.equal(unheard.body.error.message, "Kestrum's hub is not listening");
    assert.equal(unheard.body.error.code, -32603);
    assert.equal(unheard.body.id, null);

    const refused = await rpc({ ...status, token: 'x'.repeat(43) }, '/mcp', { jsonrpc: '2.0', id: 4, method: 'echo' });
    assert.equal(refused.status, 401);
  } finally {
    await stopShell(shell);
  }
});

test('a local client drives the hub of the suite example over MCP', async () => {
  const profile = makeHome();
  const shell = startShell({ profile, root: suiteExampleWithStartPressed() });
  try {
    const { status } = (await waitForTitle(shell.pid, 'report:')).data;
    assert.equal(status.running, true);

    const init = await rpc(status, '/mcp', {
      jsonrpc: '2.0', id: 1, method: 'initialize',
      params: { protocolVersion: '2025-03-26', capabilities: {}, clientInfo: { name: 'e2e', version: '1' } },
    });
    assert.equal(init.status, 200);
    assert.equal(init.body.result.serverInfo.name, 'velmara-suite-example');
    const session = { 'Mcp-Session-Id': init.headers.get('mcp-session-id') };

    const initialized = await rpc(status, '/mcp', { jsonrpc: '2.0', method: 'notifications/initialized' }, session);
    assert.equal(initialized.status, 202);

    const tools = await rpc(status, '/mcp', { jsonrpc: '2.0', id: 2, method: 'tools/list' }, session);
    assert.deepEqual(tools.body.result.tools.map((t) => t.name), ['open_app', 'list_windows']);

    const opened = await rpc(status, '/mcp', {
      jsonrpc: '2.0', id: 3, method: 'tools/call', params: { name: 'open_app', arguments: { app: 'notes' } },
    }, session);
    assert.equal(opened.status, 200);
    const [{ text }] = opened.body.result.content;
    const id = text.replace(/^Opened /, '');
    assert.match(id, /^app-notes-\d+$/);
    await waitForWindow(shell.pid, /Notes/);

    const listed = await rpc(status, '/mcp', {
      jsonrpc: '2.0', id: 4, method: 'tools/call', params: { name: 'list_windows', arguments: {} },
    }, session);
    const windows = JSON.parse(listed.body.result.content[0].text);
    assert.deepEqual(windows.map((w) => w.id).sort(), [id, 'main'].sort());
  } finally {
    await stopShell(shell);
  }
});
