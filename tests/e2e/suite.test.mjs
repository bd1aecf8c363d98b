// The suite edition in WebKitGTK: the hub opens app windows, hands one of them a granted file,
// hears their events, and after a restart each app opens where its window was closed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  makeHome, startShell, stopShell, screenshot, ensureWindowManager, closeWindow, fixture, waitForTitle,
  waitForGone, waitUntil, exitedWithin,
} from './helpers.mjs';
import { activate, pressKeys, geometry, isMaximized, placeWindow } from './support.mjs';

const hubReport = (shell, accept) => waitForTitle(shell.pid, 'hub:', accept);
const eventsOf = (report, id) => report.events.filter((e) => e.id === id).map((e) => e.type);

function readPlaces(profile) {
  try {
    return JSON.parse(readFileSync(join(profile.dataDir, 'places.json'), 'utf8'));
  } catch {
    return undefined;
  }
}

test('the hub opens app windows with granted files, hears their events, and places are kept', async () => {
  await ensureWindowManager();
  const profile = makeHome();
  const doc = join(profile.home, 'plan.txt');
  writeFileSync(doc, 'the plan for alpha');
  let shell = startShell({ profile, root: fixture('suite'), args: [doc] });
  try {
    // The command-line file is granted, so the hub may hand it on; only alpha gets it.
    const hub = await hubReport(shell, (r) => r.list || r.error);
    assert.equal(hub.data.error, undefined);
    assert.deepEqual(hub.data.opened, ['app-alpha-1', 'app-beta-2']);
    assert.deepEqual(hub.data.list, ['main:kestrum', 'app-alpha-1:alpha', 'app-beta-2:beta']);
    const alpha = await waitForTitle(shell.pid, 'alpha:');
    assert.deepEqual(alpha.data, { search: '?from=hub', launch: [doc], text: 'the plan for alpha' });
    const beta = await waitForTitle(shell.pid, 'beta:');
    assert.deepEqual(beta.data, { search: '', launch: [] });
    // Without a remembered place an app window opens maximized.
    await waitUntil(() => isMaximized(alpha.id), 'alpha maximized');
    await waitUntil(() => isMaximized(beta.id), 'beta maximized');

    await activate(alpha.id);
    await hubReport(shell, (r) => eventsOf(r, 'app-alpha-1').includes('focus'));
    await screenshot('suite-app-window');
    const placed = await placeWindow(alpha.id, { x: 150, y: 120, width: 1000, height: 700 });

    // Alpha is closed by the window manager, beta by its own page.
    await closeWindow(alpha.id);
    await waitForGone(shell.pid, alpha.id);
    await activate(beta.id);
    await pressKeys('Escape');
    await waitForGone(shell.pid, beta.id);
    const heard = await hubReport(shell, (r) => eventsOf(r, 'app-beta-2').includes('closed'));
    for (const id of ['app-alpha-1', 'app-beta-2']) {
      const types = eventsOf(heard.data, id);
      assert.equal(types[0], 'opened', `${id}: ${types}`);
      assert.equal(types.at(-1), 'closed', `${id}: ${types}`);
      assert.equal(types.filter((t) => t === 'closed').length, 1, `${id}: ${types}`);
    }
    assert.ok(eventsOf(heard.data, 'app-alpha-1').includes('focus'));
    assert.ok(!heard.data.events.some((e) => e.id === 'main'), 'no event for the hub itself');
    await screenshot('suite-hub');

    const places = readPlaces(profile);
    assert.deepEqual(Object.keys(places).sort(), ['alpha', 'beta']);
    assert.deepEqual(Object.keys(places.alpha), ['x', 'y', 'w', 'h', 'maximized']);
    assert.deepEqual({ w: places.alpha.w, h: places.alpha.h, maximized: places.alpha.maximized },
      { w: 1000, h: 700, maximized: false });
    assert.equal(places.beta.maximized, true);

    // Closing the hub, the last window, ends the run.
    await closeWindow(hub.id);
    const ended = await exitedWithin(shell);
    assert.ok(ended, 'the process ended');
    assert.equal(ended.code, 0);

    // The next run opens alpha where it was closed and beta maximized again.
    shell = startShell({ profile, root: fixture('suite') });
    const hubAgain = await hubReport(shell, (r) => r.list || r.error);
    assert.deepEqual(hubAgain.data.opened, ['app-alpha-1', 'app-beta-2']);
    const alphaAgain = await waitForTitle(shell.pid, 'alpha:');
    assert.deepEqual(alphaAgain.data.launch, []);
    const betaAgain = await waitForTitle(shell.pid, 'beta:');
    await waitUntil(async () => JSON.stringify(await geometry(alphaAgain.id)) === JSON.stringify(placed),
      `alpha back at ${JSON.stringify(placed)}`, 10000).catch(async (error) => {
      error.message += ` (it is at ${JSON.stringify(await geometry(alphaAgain.id))})`;
      throw error;
    });
    assert.equal(await isMaximized(alphaAgain.id), false);
    await waitUntil(() => isMaximized(betaAgain.id), 'beta maximized again');
    await activate(alphaAgain.id);
    await screenshot('suite-app-window-restored');
  } finally {
    await stopShell(shell);
  }
});
