// Cloud requests from a page in WebKitGTK to the fake website: what reaches the website, what the
// page gets back, and a revoked token signing every window out.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { makeHome, startShell, stopShell, fixture, waitForTitle } from './helpers.mjs';
import { startKeyring, keyringItems, installFakeBrowser } from './support.mjs';
import { startFakeWebsite, websiteHost } from './fake_website.mjs';

const tokenEntry = { service: 'app.velmara.desktop', user: websiteHost };

// The sync API's answers: a saved file with the four headers a page may see and one it may not,
// the user, and a revoked token.
function syncApi(entry) {
  if (entry.method === 'POST' && entry.path === '/api/v1/sync/files/plan.json') {
    return {
      status: 201,
      headers: {
        'Content-Type': 'application/json', 'Retry-After': '30', 'X-Velmara-Sha256': 'abc123',
        'X-Velmara-Version': '7', 'X-Other': 'kept back',
      },
      body: JSON.stringify({ saved: entry.json }),
    };
  }
  if (entry.method === 'GET' && entry.path === '/api/v1/me?fields=email') {
    return { status: 200, headers: { 'Content-Type': 'application/json' }, body: '{"email":"ada@example.test"}' };
  }
  if (entry.method === 'GET' && entry.path === '/api/v1/sync/files') {
    return { status: 401, headers: { 'Content-Type': 'application/json' }, body: '{"code":"token_revoked"}' };
  }
  return undefined;
}

test('cloud requests carry the token to the website, and a revoked token signs out every window', async () => {
  const profile = makeHome();
  installFakeBrowser(profile);
  const site = await startFakeWebsite({ answer: syncApi });
  let keyring;
  let shell;
  try {
    keyring = await startKeyring(profile);
    shell = startShell({ profile, root: fixture('cloud') });
    // Approved once the app window listens, so it hears every change from then on.
    await waitForTitle(shell.pid, 'viewer:');
    await site.waitForRequest('POST /api/v1/device/token');
    site.approve();

    const hub = await waitForTitle(shell.pid, 'hub:', (r) => r.done);
    assert.equal(hub.data.error, undefined);
    assert.equal(hub.data.app, 'app-viewer-1');

    // The POST went out with the token, the page's body and its content type, and nothing of the
    // page's own request headers.
    const post = site.requestsTo('POST /api/v1/sync/files/plan.json');
    assert.equal(post.length, 1);
    assert.equal(post[0].headers.authorization, `Bearer ${site.token}`);
    assert.equal(post[0].headers['content-type'], 'application/json');
    assert.match(post[0].headers['user-agent'], /^Velmara-desktop\/\d+\.\d+\.\d+$/);
    assert.deepEqual(post[0].json, { drawing: 'plan', size: 2 });
    for (const name of Object.keys(post[0].headers)) {
      assert.ok(!name.startsWith('x-vm-') && name !== 'cookie' && name !== 'origin', `header ${name}`);
    }
    assert.deepEqual(hub.data.post, {
      status: 201,
      headers: { 'content-type': 'application/json', 'retry-after': '30', 'x-velmara-sha256': 'abc123', 'x-velmara-version': '7' },
      body: JSON.stringify({ saved: { drawing: 'plan', size: 2 } }),
    });

    // The GET keeps its query and sends no body and no content type.
    const get = site.requestsTo('GET /api/v1/me').filter((r) => r.path === '/api/v1/me?fields=email');
    assert.equal(get.length, 1);
    assert.equal(get[0].headers.authorization, `Bearer ${site.token}`);
    assert.equal(get[0].headers['content-type'], undefined);
    assert.equal(get[0].text, '');
    assert.deepEqual(hub.data.get, {
      status: 200, headers: { 'content-type': 'application/json' }, body: '{"email":"ada@example.test"}',
    });

    // The 401 still reaches the page; the token is gone, both windows heard it, and the next
    // request is refused before it reaches the website.
    assert.deepEqual(hub.data.revoked, {
      status: 401, headers: { 'content-type': 'application/json' }, body: '{"code":"token_revoked"}',
    });
    assert.deepEqual(await keyringItems(tokenEntry), []);
    const revoked = {
      state: 'signed_out', user: null, code: null, verificationUri: null, expiresAt: null, reason: 'revoked',
      message: `This computer was signed out on ${websiteHost}. Sign in again to use your cloud drawings; nothing on this computer was lost.`,
    };
    assert.deepEqual(hub.data.revokedPush, revoked);
    assert.deepEqual(hub.data.states, ['waiting', 'signed_in', 'signed_out/revoked']);
    const viewer = await waitForTitle(shell.pid, 'viewer:', (r) => r.revokedPush);
    assert.deepEqual(viewer.data.revokedPush, revoked);
    // The viewer may have started listening after the code was asked for, but before the approval.
    assert.deepEqual(viewer.data.states.filter((state) => state !== 'waiting'), ['signed_in', 'signed_out/revoked']);
    assert.deepEqual(hub.data.after, { code: 'signed_out', message: `signed_out: sign in to ${websiteHost} first` });
    assert.equal(site.requestsTo('GET /api/v1/sync/files').length, 1);
  } finally {
    if (shell) await stopShell(shell);
    if (keyring) await keyring.stop();
    await site.close();
  }
});
