// The control server of the suite's hub, spoken to over HTTP by a local client.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { makeHome, startShell, stopShell, waitForReport, fixture } from './helpers.mjs';

async function rpc(status, path, message, headers = {}) {
  const response = await fetch(`http://127.0.0.1:${status.port}${path}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${status.token}`, ...headers },
    body: JSON.stringify(message),
  });
  const text = await response.text();
  return { status: response.status, headers: response.headers, body: text ? JSON.parse(text) : null };
}

test('a local client talks to the hub page through the control server', async () => {
  const profile = makeHome();
  const shell = startShell({ profile, root: fixture('control') });
  try {
    const report = await waitForReport(shell.pid);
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
