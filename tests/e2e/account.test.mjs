// Sign-in in WebKitGTK against a fake website on loopback: the sign-in window and its three views,
// the device code, the approval, the token in a private Secret Service, the pushes to the main
// page, a restart that finds the token again, and the sign-out.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  makeHome, startShell, stopShell, waitForWindow, screenshot, ensureWindowManager, fixture, xdotool,
  waitForTitle, waitUntil,
} from './helpers.mjs';
import {
  activate, pressKeys, clickAt, steadyColorBox, startKeyring, keyringItems, filesContaining,
  installFakeBrowser,
} from './support.mjs';
import { startFakeWebsite, websiteBase, websiteHost } from './fake_website.mjs';

// The sign-in page fills its primary button with the action colour and nothing else that big.
const action = [0xb3, 0x12, 0x2e];
const signInTitle = new RegExp(`^Sign in to ${websiteHost.replace(/\./g, '\\.')}$`);
const tokenEntry = { service: 'app.velmara.desktop', user: websiteHost };

// The main page's report once it passes `accept`.
async function mainReport(shell, accept) {
  return waitForTitle(shell.pid, 'report:', accept);
}

// The text the sign-in page shows: everything selected and copied there, pasted into the main
// page, which reports it.
async function shownText(shell, signIn, main) {
  const before = main.data.pastes;
  await activate(signIn.id);
  await pressKeys('ctrl+a', 'ctrl+c');
  await activate(main.id);
  await clickAt(main.id, 20, 20);
  await pressKeys('ctrl+v');
  const after = await mainReport(shell, (r) => r.pastes > before);
  return after.data.pasted;
}

test('signing in and out through the sign-in window', async () => {
  await ensureWindowManager();
  const profile = makeHome();
  const opened = installFakeBrowser(profile);
  const site = await startFakeWebsite();
  let keyring;
  let shell;
  try {
    keyring = await startKeyring(profile);
    shell = startShell({ profile, root: fixture('account') });

    // Signed out: nothing is stored yet, and the status call itself pushes nothing.
    let main = await mainReport(shell, (r) => r.opened || r.error);
    assert.equal(main.data.error, undefined);
    assert.equal(main.data.status.state, 'signed_out');
    const signIn = await waitForWindow(shell.pid, signInTitle);
    const getCode = await steadyColorBox(signIn.id, action);
    await screenshot('account-signed_out');
    assert.match(await shownText(shell, signIn, main), /Get a code/);

    // The real "Get a code" button asks the website for a code.
    await activate(signIn.id);
    await clickAt(signIn.id, getCode.x, getCode.y);
    const codeRequest = await site.waitForRequest('POST /api/v1/device/code');
    assert.equal(codeRequest.headers['content-type'], 'application/json; charset=utf-8');
    assert.match(codeRequest.headers['user-agent'], /^Velmara-desktop\/\d+\.\d+\.\d+$/);
    assert.deepEqual(Object.keys(codeRequest.json), ['client_name', 'platform']);
    assert.equal(codeRequest.json.platform, 'linux');
    assert.match(codeRequest.json.client_name, /^E2E Account( \([A-Za-z0-9.-]{1,40}\))?$/);

    main = await mainReport(shell, (r) => r.pushes.length >= 1);
    const waiting = main.data.pushes[0];
    const now = Date.now() / 1000;
    assert.deepEqual({ ...waiting, expiresAt: undefined }, {
      state: 'waiting', user: null, code: 'WDJB MJHT', verificationUri: `${websiteBase}/device`,
      expiresAt: undefined, reason: null, message: null,
    });
    assert.ok(waiting.expiresAt > now + 590 && waiting.expiresAt < now + 610, `expiresAt ${waiting.expiresAt}`);
    await waitUntil(() => opened().includes(`${websiteBase}/device?code=WDJB%20MJHT`), 'the approval page in the browser');

    const openDevice = await steadyColorBox(signIn.id, action, getCode);
    await screenshot('account-waiting');
    const waitingText = await shownText(shell, signIn, main);
    assert.match(waitingText, /Approve this code on the website/);
    assert.match(waitingText, /WDJB MJHT/);
    assert.match(waitingText, /The code works for 10 more minutes\./);
    assert.doesNotMatch(waitingText, /Get a code/);

    // "Open …/device" opens the approval page again, with the code's blank left out.
    await activate(signIn.id);
    await clickAt(signIn.id, openDevice.x, openDevice.y);
    await waitUntil(() => opened().includes(`${websiteBase}/device?code=WDJBMJHT`), 'the device page in the browser');

    // The website keeps the poll pending until the person approves.
    const firstPoll = await site.waitForRequest('POST /api/v1/device/token');
    assert.deepEqual(firstPoll.json, { device_code: 'dev-e2e-1' });
    assert.equal(firstPoll.headers['content-type'], 'application/json; charset=utf-8');
    site.approve();

    main = await mainReport(shell, (r) => r.pushes.length >= 2);
    assert.deepEqual(main.data.pushes[1], {
      state: 'signed_in', user: { email: 'ada@example.test', name: 'Ada Example' }, code: null,
      verificationUri: null, expiresAt: null, reason: null, message: null,
    });
    const me = await site.waitForRequest('GET /api/v1/me');
    assert.equal(me.headers.authorization, `Bearer ${site.token}`);

    // The token went to the Secret Service and into no file of the profile (the keyring's own
    // file is encrypted).
    assert.equal((await keyringItems(tokenEntry)).length, 1);
    assert.deepEqual(filesContaining(profile.home, site.token), []);

    await steadyColorBox(signIn.id, action, openDevice);
    await screenshot('account-signed_in');
    const signedInText = await shownText(shell, signIn, main);
    assert.match(signedInText, /Signed in/);
    assert.match(signedInText, /Ada Example \(ada@example\.test\)/);
    assert.doesNotMatch(signedInText, /Approve this code/);
    assert.equal(main.data.pushes.length, 2, 'no other pushes');
    assert.ok(!JSON.stringify(main.data).includes(site.token), 'the token never reaches a page');

    // After a restart the stored token is found again and the user asked for once more.
    await stopShell(shell);
    shell = startShell({ profile, root: fixture('account') });
    main = await mainReport(shell, (r) => r.opened || r.error);
    assert.equal(main.data.error, undefined);
    const signedInAgain = {
      state: 'signed_in', user: { email: 'ada@example.test', name: 'Ada Example' }, code: null,
      verificationUri: null, expiresAt: null, reason: null, message: null,
    };
    assert.deepEqual(main.data.status, signedInAgain);
    assert.deepEqual(main.data.pushes, [signedInAgain]);
    assert.equal((await site.waitForRequest('GET /api/v1/me', 2)).headers.authorization, `Bearer ${site.token}`);

    // "Sign out" is the button left of the primary "Done".
    const signInAgain = await waitForWindow(shell.pid, signInTitle);
    const done = await steadyColorBox(signInAgain.id, action);
    await activate(signInAgain.id);
    await clickAt(signInAgain.id, done.left - 20, done.y);
    const logout = await site.waitForRequest('POST /api/v1/logout');
    assert.equal(logout.headers.authorization, `Bearer ${site.token}`);
    assert.equal(logout.text, '');
    main = await mainReport(shell, (r) => r.pushes.length >= 2);
    assert.deepEqual(main.data.pushes[1], {
      state: 'signed_out', user: null, code: null, verificationUri: null, expiresAt: null, reason: null, message: null,
    });
    assert.deepEqual(await keyringItems(tokenEntry), []);
    await steadyColorBox(signInAgain.id, action, done);
    await screenshot('account-signed_out-after-sign-out');
    assert.match(await shownText(shell, signInAgain, main), /Get a code/);
  } finally {
    if (shell) await stopShell(shell);
    if (keyring) await keyring.stop();
    await site.close();
  }
});

test('with "account": false the bridge has no account and the shell opens no sign-in window', async () => {
  const profile = makeHome();
  const shell = startShell({ profile, root: fixture('account_off') });
  try {
    const { data } = await waitForTitle(shell.pid, 'report:');
    assert.equal(data.account, 'undefined');
    assert.equal(data.cloud, 'undefined');
    assert.ok(!data.keys.includes('account'));
    assert.ok(data.keys.includes('openDialog'), 'the rest of the bridge is there');
    assert.equal(data.windowError, 'off: this build has no sign-in');
    assert.deepEqual(data.status, {
      state: 'off', user: null, code: null, verificationUri: null, expiresAt: null, reason: null, message: null,
    });
    // A window the refused call had made would have reached the X server before the report's
    // title, which came later on the same connection; the search also finds windows not yet mapped.
    const made = (await xdotool('search', '--all', '--pid', String(shell.pid), '--name', '^Sign in to ')).split('\n');
    assert.deepEqual(made.filter(Boolean), [], 'no sign-in window');
  } finally {
    await stopShell(shell);
  }
});
