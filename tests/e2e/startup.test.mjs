// The real binary in WebKitGTK: the main window, serving the app's files, a second start, the end.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  makeHome, startShell, stopShell, waitForWindow, waitForReport, screenshot, ensureWindowManager,
  closeWindow, fixture, sleep, existsSync,
} from './helpers.mjs';
import { exitedWithin } from './support.mjs';

test('the main window shows the app, served by the velmara scheme', async () => {
  const profile = makeHome();
  const shell = startShell({ profile, root: fixture('basic') });
  try {
    const report = await waitForReport(shell.pid);
    await screenshot('basic-main-window');
    assert.equal(report.origin, 'velmara://localhost');
    assert.equal(report.files['style.css'].type, 'text/css; charset=utf-8');
    assert.equal(report.files['data.json'].type, 'application/json; charset=utf-8');
    assert.equal(report.files['sub/plain.txt'].type, 'text/plain; charset=utf-8');
    assert.equal(report.files['sub/plain.txt'].size, 5);
    assert.equal(report.files['pixel.png'].type, 'image/png');
    assert.equal(report.files['app.js'].type, 'text/javascript; charset=utf-8');
    assert.equal(report.files['style.css'].xa, '1');
    assert.equal(report.files['missing.txt'].status, 404);
    assert.equal(report.files['sub/'].status, 404);
    assert.deepEqual(report.info, {
      app: 'e2e-basic', name: 'E2E Basic', platform: 'linux', shell: '0.4.0', suite: false,
      version: '9.9.9', windowId: 'main',
    });
    assert.deepEqual(Object.keys(report.info), ['app', 'name', 'platform', 'shell', 'suite', 'version', 'windowId']);
    // The bridge is there before the page's first script, frozen, and errors carry their code.
    assert.equal(report.early, 'object');
    assert.equal(report.frozen, true);
    assert.equal(report.readError.code, 'not_allowed');
    assert.match(report.readError.message, /^not_allowed: the app can reach only files you opened or saved/);
    // Neither an iframe nor a popup gets the shell's scripts.
    assert.deepEqual(report.frame, { frame: 'undefined', flags: 'undefined', ipc: 'undefined' });
    const popup = await waitForWindow(shell.pid, /^popup:/);
    assert.deepEqual(JSON.parse(popup.title.slice('popup:'.length)), { bridge: 'undefined', flags: 'undefined', opener: true });
    await screenshot('basic-with-popup');
  } finally {
    await stopShell(shell);
  }
});

test('closing the last window ends the process with 0 and saves the main window state', async () => {
  await ensureWindowManager();
  const profile = makeHome();
  const shell = startShell({ profile, root: fixture('plain') });
  try {
    const { id } = await waitForReport(shell.pid).then(() => waitForWindow(shell.pid, /^report:/));
    await closeWindow(id);
    const result = await exitedWithin(shell);
    assert.ok(result, 'the process ended');
    assert.equal(result.code, 0);
    const state = JSON.parse(readFileSync(join(profile.configDir, '.window-state.json'), 'utf8'));
    assert.ok(state.main, 'an entry for "main"');
    for (const key of ['width', 'height', 'x', 'y', 'prev_x', 'prev_y', 'maximized', 'visible', 'decorated', 'fullscreen']) {
      assert.ok(key in state.main, key);
    }
  } finally {
    await stopShell(shell);
  }
});

test('a second start hands over its arguments and exits 0', async () => {
  const profile = makeHome();
  const first = startShell({ profile, root: fixture('plain') });
  try {
    await waitForReport(first.pid);
    const doc = join(profile.home, 'second.txt');
    writeFileSync(doc, 'second');
    const second = startShell({ profile, root: fixture('plain'), args: [doc] });
    const result = await exitedWithin(second);
    assert.ok(result, 'the second start ended');
    assert.equal(result.code, 0);
    assert.equal(first.child.exitCode, null, 'the first instance still runs');
    const deadline = Date.now() + 10000;
    let report;
    do {
      report = await waitForReport(first.pid);
      if (report.seen.includes(doc)) break;
      await sleep(200);
    } while (Date.now() < deadline);
    assert.deepEqual(report.seen, [doc], 'the first instance received the file');
  } finally {
    await stopShell(first);
  }
});

test('without a display the process stops with the failed-to-start message', async () => {
  const profile = makeHome();
  const shell = startShell({ profile, root: fixture('plain'), env: { DISPLAY: null, WAYLAND_DISPLAY: null } });
  const result = await exitedWithin(shell);
  assert.ok(result, 'the process ended');
  assert.match(result.stderr, /Velmara desktop shell failed to start: /);
  assert.equal(result.signal, 'SIGABRT');
  assert.ok(!existsSync(join(profile.configDir, '.window-state.json')));
});
