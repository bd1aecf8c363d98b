// Files through the bridge in WebKitGTK: a launch file read and rewritten, checked on disk.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { makeHome, startShell, stopShell, waitForReport, fixture } from './helpers.mjs';

test('the page reads its launch file and writes a new version of it', async () => {
  const profile = makeHome();
  const doc = join(profile.home, 'notes.txt');
  writeFileSync(doc, 'first draft');
  const shell = startShell({ profile, root: fixture('files'), args: [doc] });
  try {
    const report = await waitForReport(shell.pid);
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
