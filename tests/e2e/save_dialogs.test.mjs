// The GTK folder, save and open dialogs in front of a page: the chosen folder is granted, a save
// dialog starts in a granted folder with the suggested name, never in a folder that is not
// granted, and a multiple pick through a filter finds its extensions in any letter case.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';
import {
  makeHome, startShell, stopShell, waitForWindow, screenshot, ensureWindowManager, fixture, sleep,
  waitForTitle,
} from './helpers.mjs';
import { pressKeys, answerDialog, typeLocation } from './support.mjs';

const report = (shell, key) => waitForTitle(shell.pid, 'report:', (r) => key in r || r.error || r.done);

test('folder, save and multiple open dialogs answer what the person chose, and grant it', async () => {
  await ensureWindowManager();
  const profile = makeHome();
  const project = join(profile.home, 'project');
  const outside = join(profile.home, 'outside');
  const mixed = join(profile.home, 'mixed');
  for (const folder of [project, outside, mixed]) mkdirSync(folder);
  for (const name of ['A.TXT', 'b.txt', 'c.Md', 'd.bin', 'e.txt.bak']) writeFileSync(join(mixed, name), `note ${name}`);
  const shell = startShell({ profile, root: fixture('save_dialogs'), cwd: profile.home });
  try {
    // The folder chooser picks the folder it shows; Alt+Home leaves the recent files, where
    // nothing can be chosen.
    const chooseFolder = await waitForWindow(shell.pid, /^Choose the project folder$/);
    await answerDialog(shell.pid, chooseFolder.id, async () => {
      await pressKeys('alt+Home');
      await typeLocation(project);
      await pressKeys('Return');
      await sleep(700);
      await pressKeys('alt+o');
    });
    const chosen = await report(shell, 'folder');
    assert.equal(chosen.data.error, undefined);
    assert.equal(chosen.data.folder, project);

    // Return takes the dialog's own start: the granted folder and the suggested name.
    const save = await waitForWindow(shell.pid, /^Save the report$/);
    await screenshot('save-dialog-granted');
    await answerDialog(shell.pid, save.id, () => pressKeys('Return'));
    const saved = await report(shell, 'written');
    assert.equal(saved.data.error, undefined);
    assert.equal(saved.data.saved, join(project, 'report.txt'));
    assert.equal(readFileSync(join(project, 'report.txt'), 'utf8'), 'the report');

    // A suggestion in a folder that was never granted keeps its name but not its folder.
    const elsewhere = await waitForWindow(shell.pid, /^Save elsewhere$/);
    await screenshot('save-dialog-not-granted');
    await answerDialog(shell.pid, elsewhere.id, () => pressKeys('Return'));
    const loose = await report(shell, 'elsewhere');
    assert.equal(loose.data.error, undefined);
    assert.equal(basename(loose.data.elsewhere), 'loose.txt');
    assert.notEqual(dirname(loose.data.elsewhere), outside);

    // Ctrl+A selects what the filter shows: .txt and .md in any letter case, nothing else.
    const pick = await waitForWindow(shell.pid, /^Pick the notes$/);
    await answerDialog(shell.pid, pick.id, async () => {
      await typeLocation(`${mixed}/`);
      await pressKeys('Return');
      // Keys come too early for a list still loading; these pauses only pace them.
      await sleep(1000);
      await pressKeys('ctrl+a');
      await sleep(500);
      await screenshot('open-dialog-multiple');
      await pressKeys('alt+o');
    });
    const picked = await report(shell, 'done');
    assert.equal(picked.data.error, undefined);
    const notes = ['A.TXT', 'b.txt', 'c.Md'];
    assert.deepEqual([...picked.data.picked].sort(), notes.map((n) => join(mixed, n)));
    assert.deepEqual([...picked.data.texts].sort(), notes.map((n) => `note ${n}`));

    // Newest first: the picks in the order answered, after the two saves.
    const grants = JSON.parse(readFileSync(join(profile.dataDir, 'grants.json'), 'utf8'));
    assert.deepEqual(grants, {
      files: [...picked.data.picked].reverse().concat([loose.data.elsewhere, join(project, 'report.txt')]),
      dirs: [project],
    });
  } finally {
    await stopShell(shell);
  }
});
