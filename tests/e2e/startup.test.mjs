// The real binary in WebKitGTK: the main window, serving the app's files, a second start, the end.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import {
  makeHome, startShell, stopShell, waitForWindow, screenshot, ensureWindowManager, closeWindow, fixture,
  existsSync, exitedWithin, waitUntil, waitUntilSteady, waitForTitle,
} from './helpers.mjs';
import { isMaximized, placeWindow } from './support.mjs';

const run = promisify(execFile);

test('the main window shows the app, served by the velmara scheme', async () => {
  const profile = makeHome();
  const shell = startShell({ profile, root: fixture('basic') });
  try {
    const { data: report } = await waitForTitle(shell.pid, 'report:');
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

// Where the window manager's frame of a window sits, and the size of the window inside it.
async function frameOf(id) {
  const out = await run('xwininfo', ['-id', id]).then((r) => r.stdout, () => '');
  const value = (label) => Number((out.match(new RegExp(`${label}:\\s+(-?\\d+)`)) || [])[1]);
  return {
    x: value('Absolute upper-left X') - value('Relative upper-left X'),
    y: value('Absolute upper-left Y') - value('Relative upper-left Y'),
    width: value('Width'),
    height: value('Height'),
  };
}

// The frame once it has stayed the same on two looks in a row and passes `accept`.
function steadyFrame(id, accept) {
  return waitUntilSteady(() => frameOf(id), accept, `a steady frame of window ${id}`, 10000, 200);
}

test('closing the last window ends the process with 0 and saves where the main window was', async () => {
  await ensureWindowManager();
  const profile = makeHome();
  let shell = startShell({ profile, root: fixture('plain') });
  try {
    // Without a saved state the main window opens maximized.
    let { id } = await waitForTitle(shell.pid, 'report:');
    await waitUntil(() => isMaximized(id), 'the main window maximized');
    await placeWindow(id, { x: 130, y: 110, width: 1100, height: 750 });
    const placed = await steadyFrame(id, (f) => f.width === 1100 && f.height === 750);
    // Once the moves have paused, the running shell saves them: no close is needed for that.
    const stateFile = join(profile.configDir, '.window-state.json');
    await waitUntil(() => {
      if (!existsSync(stateFile)) return false;
      const { main } = JSON.parse(readFileSync(stateFile, 'utf8'));
      return main && ['x', 'y', 'width', 'height'].every((key) => main[key] === placed[key]);
    }, 'the placed window saved while the shell runs', 10000);
    await closeWindow(id);
    const result = await exitedWithin(shell);
    assert.ok(result, 'the process ended');
    assert.equal(result.code, 0);

    // The saved size is the page's area, the saved position that of the frame's corner.
    const state = JSON.parse(readFileSync(join(profile.configDir, '.window-state.json'), 'utf8'));
    assert.deepEqual(Object.keys(state), ['main']);
    assert.deepEqual(Object.keys(state.main).sort(),
      ['decorated', 'fullscreen', 'height', 'maximized', 'prev_x', 'prev_y', 'visible', 'width', 'x', 'y']);
    assert.deepEqual({ ...state.main, prev_x: undefined, prev_y: undefined }, {
      width: placed.width, height: placed.height, x: placed.x, y: placed.y, prev_x: undefined,
      prev_y: undefined, maximized: false, visible: true, decorated: true, fullscreen: false,
    });

    // The next start puts the window back there, not maximized.
    shell = startShell({ profile, root: fixture('plain') });
    ({ id } = await waitForTitle(shell.pid, 'report:'));
    await steadyFrame(id, (f) => JSON.stringify(f) === JSON.stringify(placed)).catch(async (error) => {
      error.message += ` (it is at ${JSON.stringify(await frameOf(id))}, saved ${JSON.stringify(placed)})`;
      throw error;
    });
    assert.equal(await isMaximized(id), false);
  } finally {
    await stopShell(shell);
  }
});

test('a second start hands over its arguments and exits 0', async () => {
  const profile = makeHome();
  const first = startShell({ profile, root: fixture('plain') });
  try {
    await waitForTitle(first.pid, 'report:');
    const doc = join(profile.home, 'second.txt');
    writeFileSync(doc, 'second');
    const second = startShell({ profile, root: fixture('plain'), args: [doc] });
    const result = await exitedWithin(second);
    assert.ok(result, 'the second start ended');
    assert.equal(result.code, 0);
    assert.equal(first.child.exitCode, null, 'the first instance still runs');
    const { data: report } = await waitForTitle(first.pid, 'report:', (r) => r.seen.includes(doc), 10000);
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
