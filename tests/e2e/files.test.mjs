// Files through the bridge in WebKitGTK: a launch file read and rewritten, checked on disk; a
// launch file handed over by a second start that has no display; paths holding a NUL refused.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { makeHome, startShell, stopShell, fixture, exitedWithin, waitForTitle } from './helpers.mjs';

test('the page reads its launch file and writes a new version of it', async () => {
  const profile = makeHome();
  const doc = join(profile.home, 'notes.txt');
  writeFileSync(doc, 'first draft');
  const shell = startShell({ profile, root: fixture('files'), args: [doc] });
  try {
    const { data: report } = await waitForTitle(shell.pid, 'report:');
    assert.equal(report.error, undefined);
    assert.equal(report.path, doc);
    assert.equal(report.before, 'first draft');
    assert.equal(report.after, 'first draft edited');
    assert.equal(report.stat.size, 'first draft edited'.length);
    assert.equal(typeof report.stat.mtime, 'number');
    assert.equal(report.dotdot, 'not_allowed');
    assert.equal(readFileSync(doc, 'utf8'), 'first draft edited');
    assert.deepEqual(readdirSync(profile.home).filter((n) => n.endsWith('.tmp')), []);
    const grants = JSON.parse(readFileSync(join(profile.dataDir, 'grants.json'), 'utf8'));
    assert.deepEqual(grants, { files: [doc], dirs: [] });
  } finally {
    await stopShell(shell);
  }
});

test('a second start without a display hands its file over and exits 0', async () => {
  const profile = makeHome();
  const first = startShell({ profile, root: fixture('plain') });
  try {
    await waitForTitle(first.pid, 'report:');
    const doc = join(profile.home, 'handed.txt');
    writeFileSync(doc, 'handed over');
    const second = startShell({
      profile, root: fixture('plain'), args: [doc], env: { DISPLAY: null, WAYLAND_DISPLAY: null },
    });
    const result = await exitedWithin(second);
    assert.ok(result, 'the second start ended');
    assert.equal(result.signal, null, result.stderr);
    assert.equal(result.code, 0, result.stderr);
    const report = await waitForTitle(first.pid, 'report:', (r) => r.seen.includes(doc));
    assert.deepEqual(report.data.seen, [doc]);
    assert.equal(first.child.exitCode, null, 'the first instance still runs');
  } finally {
    await stopShell(first);
  }
});

test('a path holding a NUL is refused inside a granted folder', async () => {
  const profile = makeHome();
  const project = join(profile.home, 'project');
  mkdirSync(project);
  writeFileSync(join(project, 'x.txt'), 'inside');
  const sheet = join(project, 'plan.vmsheets');
  writeFileSync(sheet, 'sheets');
  const shell = startShell({ profile, root: fixture('files_nul'), args: [sheet] });
  try {
    const { data: report } = await waitForTitle(shell.pid, 'report:');
    assert.equal(report.error, undefined);
    assert.equal(report.plain, 'inside', 'the folder is granted');
    assert.deepEqual(
      { list: report.list, read: report.read, stat: report.stat, write: report.write },
      { list: 'not_allowed', read: 'not_allowed', stat: 'not_allowed', write: 'not_allowed' },
    );
    assert.equal(readFileSync(join(project, 'x.txt'), 'utf8'), 'inside');
  } finally {
    await stopShell(shell);
  }
});
