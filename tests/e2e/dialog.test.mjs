// The GTK open dialog in front of a page: a path typed into it is granted and answered to the page,
// which can read the file at once; Escape cancels and answers null.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  makeHome, startShell, stopShell, waitForWindow, screenshot, ensureWindowManager, fixture, binary,
  waitForTitle, visibleWindows,
} from './helpers.mjs';
import { activate, pressKeys, answerWithPath } from './support.mjs';


test('the open dialog answers the typed path and grants it; Escape answers null', async () => {
  await ensureWindowManager();
  const profile = makeHome();
  const folder = join(profile.home, 'notes');
  mkdirSync(folder);
  const note = join(folder, 'today.txt');
  writeFileSync(note, 'a note for today');
  const shell = startShell({ profile, root: fixture('dialog') });
  try {
    const dialog = await waitForWindow(shell.pid, /^Pick a note$/);
    await screenshot('dialog-open');
    await answerWithPath(shell.pid, dialog.id, note);

    const picked = await waitForTitle(shell.pid, 'report:', (r) => 'picked' in r || r.error);
    assert.equal(picked.data.error, undefined);
    assert.deepEqual(picked.data.picked, [note], 'an array of one path');
    assert.equal(picked.data.text, 'a note for today');
    const grants = JSON.parse(readFileSync(join(profile.dataDir, 'grants.json'), 'utf8'));
    assert.deepEqual(grants, { files: [note], dirs: [] });

    const second = await waitForWindow(shell.pid, /^Pick nothing$/);
    await activate(second.id);
    await pressKeys('Escape');
    const cancelled = await waitForTitle(shell.pid, 'report:', (r) => 'cancelled' in r || r.error);
    assert.equal(cancelled.data.error, undefined);
    assert.equal(cancelled.data.cancelled, null);
  } finally {
    await stopShell(shell);
  }
});

test('a granted file is read while an open dialog is still up', async () => {
  await ensureWindowManager();
  const profile = makeHome();
  const doc = join(profile.home, 'busy.txt');
  writeFileSync(doc, 'read meanwhile');
  // On one processor a woken worker mostly runs only once the posting thread yields, so the read is
  // posted while the worker that takes the dialog still counts as idle: the race this guards.
  const shell = startShell({ profile, root: fixture('dialog_busy'), binaryPath: 'taskset', args: ['-c', '0', binary, doc] });
  try {
    const dialog = await waitForWindow(shell.pid, /^Stay open$/);
    const read = await waitForTitle(shell.pid, 'report:', (r) => 'text' in r || r.error);
    assert.equal(read.data.error, undefined);
    assert.equal(read.data.text, 'read meanwhile');
    assert.ok((await visibleWindows(shell.pid)).some((w) => w.id === dialog.id), 'the dialog is still open');
    await activate(dialog.id);
    await pressKeys('Escape');
    const closed = await waitForTitle(shell.pid, 'report:', (r) => 'picked' in r || r.error);
    assert.equal(closed.data.error, undefined);
    assert.equal(closed.data.picked, null);
  } finally {
    await stopShell(shell);
  }
});
