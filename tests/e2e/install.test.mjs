// A clean install: `cmake --install` into a prefix gives a program that runs from there with an app
// folder beside it, and a desktop entry that validates.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { cpSync, existsSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { binary, makeHome, repo, startShell, stopShell, waitForTitle } from './helpers.mjs';

test('an installed program runs from its prefix and its desktop entry validates', async () => {
  const prefix = mkdtempSync(join(tmpdir(), 'velmara-prefix-'));
  execFileSync('cmake', ['--install', dirname(binary), '--prefix', prefix], { stdio: 'pipe' });
  const installed = join(prefix, 'bin', 'velmara-desktop');
  const entry = join(prefix, 'share', 'applications', 'app.velmara.desktop.desktop');
  assert.ok(existsSync(installed));
  assert.ok(existsSync(join(prefix, 'share', 'icons', 'hicolor', '256x256', 'apps', 'app.velmara.desktop.png')));
  execFileSync('desktop-file-validate', [entry], { stdio: 'pipe' });

  cpSync(join(repo, 'tests', 'e2e', 'fixtures', 'plain', 'app'), join(prefix, 'bin', 'app'), { recursive: true });
  const profile = makeHome();
  // No VELMARA_DESKTOP_ROOT: the app folder beside the executable is found by itself.
  const shell = startShell({ profile, env: { VELMARA_DESKTOP_ROOT: null }, binaryPath: installed });
  try {
    const { data: report } = await waitForTitle(shell.pid, 'report:');
    assert.deepEqual(report, { seen: [] });
  } finally {
    await stopShell(shell);
  }
});
