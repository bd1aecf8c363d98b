// The web process extension in WebKitGTK: file bytes as descriptors in both directions, a write
// killed in the middle, and the web processes in their sandbox.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, readdirSync, readlinkSync, existsSync, mkdtempSync, cpSync, mkdirSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { randomBytes } from 'node:crypto';
import { dirname, join } from 'node:path';
import { createServer } from 'node:http';
import {
  binary, makeHome, startShell, stopShell, waitForWindow, waitForTitle, fixture, waitUntil, exitedWithin,
} from './helpers.mjs';

function fnv(bytes) {
  let hash = 0x811c9dc5;
  for (let i = 0; i < bytes.length; ++i) hash = Math.imul(hash ^ bytes[i], 16777619) >>> 0;
  return hash;
}

// The same pattern the page writes.
function pattern(size, seed) {
  const bytes = Buffer.alloc(size);
  for (let i = 0; i < size; ++i) bytes[i] = (i * 7 + (i >>> 11) + seed) & 255;
  return bytes;
}

const MiB = 1 << 20;
const notAllowed = 'not_allowed: the app can reach only files you opened or saved, or folders you chose';

test('file bytes reach the page and the disk whole, through the extension', async () => {
  const profile = makeHome();
  const reads = {
    'read-empty.bin': Buffer.alloc(0),
    'read-one.bin': Buffer.from([0xfe]),
    'read-1m.bin': randomBytes(MiB),
    'read-64m.bin': randomBytes(64 * MiB),
  };
  const writes = [0, 1, MiB, 64 * MiB].map((size) => `write-${size}.bin`);
  const args = [];
  for (const [name, bytes] of Object.entries(reads)) {
    writeFileSync(join(profile.home, name), bytes);
    args.push(join(profile.home, name));
  }
  for (const name of [...writes, 'view.bin']) {
    writeFileSync(join(profile.home, name), 'old content that is longer than one byte');
    args.push(join(profile.home, name));
  }
  const shell = startShell({ profile, root: fixture('bytes'), args });
  try {
    const { data: report } = await waitForTitle(shell.pid, 'report:', () => true, 120000);
    assert.equal(report.error, undefined);
    assert.equal(report.extension, 'object');
    for (const [name, bytes] of Object.entries(reads))
      assert.deepEqual(report.reads[name], { type: 'Uint8Array', length: bytes.length, hash: fnv(bytes) }, name);
    for (const name of writes) {
      const size = Number(name.slice('write-'.length, name.indexOf('.')));
      assert.equal(report.writes[name], 'ok');
      assert.ok(readFileSync(join(profile.home, name)).equals(pattern(size, size & 255)), name);
    }
    assert.ok(readFileSync(join(profile.home, 'view.bin')).equals(pattern(4096, 1).subarray(3, 1003)));
    assert.deepEqual(report.errors, {
      'inside-a-file': { code: 'not_allowed', message: notAllowed },
      'write-inside-a-file': { code: 'not_allowed', message: notAllowed },
      'write-not-bytes': { code: null, message: 'writeFile needs bytes (Uint8Array)' },
    });
    assert.deepEqual(readdirSync(profile.home).filter((n) => n.endsWith('.tmp')), []);
    assert.doesNotMatch(shell.output().stderr, /message from a page was dropped|web extension/);
  } finally {
    await stopShell(shell);
  }
});

test('a write killed in the middle leaves the old or the new content whole', async () => {
  const profile = makeHome();
  const target = join(profile.home, 'loop.bin');
  const old = pattern(3 * MiB, 0x11);
  writeFileSync(target, old);
  const shell = startShell({ profile, root: fixture('bytes'), args: [target] });
  try {
    // A few whole rounds first, so that the kill falls into a later write.
    await waitForWindow(shell.pid, /^writing:3$/, 120000);
  } finally {
    await stopShell(shell);
  }
  const content = readFileSync(target);
  const whole = [old, pattern(64 * MiB, 0x55), pattern(64 * MiB, 0xaa)].some((c) => content.equals(c));
  assert.ok(whole, `the target holds ${content.length} bytes of no whole version`);
});

// The parent of a process and its mount namespace, from /proc.
function processInfo(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return {
    comm: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')),
    ppid: Number(fields[1]),
    mnt: readlinkSync(`/proc/${pid}/ns/mnt`),
  };
}

function descendants(root) {
  const all = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      all.push({ pid: Number(entry), ...processInfo(entry) });
    } catch {
      // Gone while it was being looked at.
    }
  }
  const found = [];
  const frontier = [root];
  while (frontier.length > 0) {
    const parent = frontier.pop();
    for (const p of all.filter((q) => q.ppid === parent)) {
      found.push(p);
      frontier.push(p.pid);
    }
  }
  return found;
}

test('the web processes run in the sandbox', async () => {
  const profile = makeHome();
  writeFileSync(join(profile.home, 'read-one.bin'), 'x');
  const shell = startShell({ profile, root: fixture('bytes'), args: [join(profile.home, 'read-one.bin')] });
  try {
    const { data: report } = await waitForTitle(shell.pid, 'report:', () => true, 60000);
    assert.equal(report.error, undefined);
    assert.equal(report.reads['read-one.bin'].length, 1);
    const mine = processInfo(shell.pid);
    const web = await waitUntil(() => {
      const found = descendants(shell.pid).filter((p) => p.comm.startsWith('WebKitWebProces'));
      return found.length > 0 ? found : null;
    }, 'a web process');
    const all = descendants(shell.pid);
    for (const p of web) {
      const parent = all.find((q) => q.pid === p.ppid);
      assert.equal(parent && parent.comm, 'bwrap', `the web process ${p.pid} was started by bwrap`);
      assert.notEqual(p.mnt, mine.mnt, `the web process ${p.pid} has a mount namespace of its own`);
    }
    assert.doesNotMatch(shell.output().stderr, /without a sandbox/);
  } finally {
    await stopShell(shell);
  }
});

test('without bubblewrap the shell says so and starts unsandboxed', async () => {
  const profile = makeHome();
  writeFileSync(join(profile.home, 'read-one.bin'), 'x');
  // A PATH without bwrap; the shell finds everything else it runs by absolute path.
  const shell = startShell({
    profile, root: fixture('bytes'), args: [join(profile.home, 'read-one.bin')], env: { PATH: '/nonexistent' },
  });
  try {
    const { data: report } = await waitForTitle(shell.pid, 'report:', () => true, 60000);
    assert.equal(report.error, undefined);
    assert.equal(report.extension, 'object');
    assert.equal(report.reads['read-one.bin'].length, 1);
    assert.match(shell.output().stderr, /velmara-desktop: web pages run without a sandbox: bwrap is not installed/);
  } finally {
    await stopShell(shell);
  }
});

test('a bubblewrap that cannot make namespaces is reported and the shell starts unsandboxed', async () => {
  const profile = makeHome();
  writeFileSync(join(profile.home, 'read-one.bin'), 'x');
  // Both programs are there, but bwrap refuses as it does in a container that forbids namespaces.
  const bin = join(profile.home, 'bin');
  mkdirSync(bin);
  writeFileSync(join(bin, 'bwrap'), '#!/bin/sh\necho "No permissions to create a new namespace" >&2\nexit 1\n',
    { mode: 0o755 });
  writeFileSync(join(bin, 'xdg-dbus-proxy'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  const shell = startShell({
    profile, root: fixture('bytes'), args: [join(profile.home, 'read-one.bin')], env: { PATH: bin },
  });
  try {
    const { data: report } = await waitForTitle(shell.pid, 'report:', () => true, 60000);
    assert.equal(report.error, undefined);
    assert.equal(report.reads['read-one.bin'].length, 1);
    assert.match(shell.output().stderr, /velmara-desktop: web pages run without a sandbox: bwrap cannot make namespaces here \(No permissions to create a new namespace\)/);
  } finally {
    await stopShell(shell);
  }
});

// A foreign page that would take the shell's pushes if they reached it.
const foreignPage = `<!doctype html><meta charset="utf-8"><title>foreign</title><script>
window.__vmDesktopOpen = function (paths) { document.title = 'pushed:' + JSON.stringify(paths); };
</script>`;

// The navigation filter keeps a shell window's main frame inside the app, so the page that asks to
// go to a foreign page stays, is never requested from it, and keeps its pushes.
test('a push reaches the app page, which a request for a foreign page does not take away', async () => {
  const requested = [];
  const server = createServer((request, response) => {
    requested.push(request.url);
    response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    response.end(foreignPage);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const profile = makeHome();
  const shell = startShell({ profile, root: fixture('push') });
  const handOver = async (name) => {
    const path = join(profile.home, name);
    writeFileSync(path, name);
    const second = startShell({ profile, root: fixture('push'), args: [path] });
    const result = await exitedWithin(second);
    assert.equal(result && result.code, 0, 'the second start handed over and ended');
    return path;
  };
  try {
    await waitForWindow(shell.pid, /^ready$/, 30000);
    const first = await handOver('first.txt');
    const opened = await waitForWindow(shell.pid, /^opened:/);
    assert.equal(opened.title, 'opened:' + JSON.stringify([first]));
    await handOver(`go-${server.address().port}.txt`);
    const secret = await handOver('secret.txt');
    const shown = await waitForWindow(shell.pid, /^opened:.*secret/);
    assert.equal(shown.title, 'opened:' + JSON.stringify([secret]));
    assert.deepEqual(requested, []);
  } finally {
    await stopShell(shell);
    server.close();
  }
});

test('an installed program finds its extension under lib/ in its prefix', async () => {
  const prefix = mkdtempSync(join(tmpdir(), 'velmara-prefix-'));
  execFileSync('cmake', ['--install', dirname(binary), '--prefix', prefix], { stdio: 'pipe' });
  assert.ok(existsSync(join(prefix, 'lib', 'velmara-desktop', 'web-extensions', 'libvelmara-web-extension.so')));
  cpSync(fixture('bytes'), join(prefix, 'bin', 'app'), { recursive: true });
  const profile = makeHome();
  const file = join(profile.home, 'read-one.bin');
  writeFileSync(file, 'x');
  const shell = startShell({
    profile, env: { VELMARA_DESKTOP_ROOT: null }, binaryPath: join(prefix, 'bin', 'velmara-desktop'), args: [file],
  });
  try {
    const { data: report } = await waitForTitle(shell.pid, 'report:', () => true, 60000);
    assert.equal(report.extension, 'object');
    assert.deepEqual(report.reads['read-one.bin'], { type: 'Uint8Array', length: 1, hash: fnv(Buffer.from('x')) });
    assert.doesNotMatch(shell.output().stderr, /extension .* was not found/);
  } finally {
    await stopShell(shell);
  }
});

const nothing = { bridge: 'undefined', flags: 'undefined', extension: 'undefined', ipc: 'undefined' };

test('popups with and without an opener get neither the bridge nor the shell flags', async () => {
  const profile = makeHome();
  const shell = startShell({ profile, root: fixture('popups') });
  try {
    const main = await waitForWindow(shell.pid, /^main:/, 30000);
    assert.equal(main.title, 'main:object');
    for (const [kind, opener] of [['opener', true], ['noopener', false]]) {
      const popup = await waitForWindow(shell.pid, new RegExp(`^popup-${kind}:`));
      assert.deepEqual(JSON.parse(popup.title.slice(`popup-${kind}:`.length)), { ...nothing, opener }, kind);
    }
  } finally {
    await stopShell(shell);
  }
});
