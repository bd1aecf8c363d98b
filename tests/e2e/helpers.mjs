// Runs the real binary under the test's X display and looks at it from outside: window titles with
// xdotool, screenshots with ImageMagick, files on disk. The tests' waits come from here: each polls
// through waitUntil, on which support.mjs builds its own.
import { spawn, execFile } from 'node:child_process';
import { mkdtempSync, mkdirSync, chmodSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const run = promisify(execFile);
export const here = dirname(fileURLToPath(import.meta.url));
export const repo = join(here, '..', '..');
export const artifacts = join(here, 'artifacts');
export const binary = process.env.VELMARA_BIN || join(repo, 'build-test', 'velmara-desktop');

// A private HOME with its own XDG folders, so runs share no state.
export function makeHome() {
  const home = mkdtempSync(join(tmpdir(), 'velmara-e2e-'));
  const runtime = join(home, 'run');
  mkdirSync(runtime);
  chmodSync(runtime, 0o700);
  return {
    home,
    runtime,
    dataDir: join(home, '.local', 'share', 'app.velmara.desktop'),
    configDir: join(home, '.config', 'app.velmara.desktop'),
  };
}

export function shellEnv(profile, extra = {}) {
  const env = { ...process.env, HOME: profile.home, XDG_RUNTIME_DIR: profile.runtime };
  delete env.XDG_DATA_HOME;
  delete env.XDG_CONFIG_HOME;
  delete env.XDG_CACHE_HOME;
  for (const [key, value] of Object.entries(extra)) {
    if (value === null) delete env[key];
    else env[key] = value;
  }
  return env;
}

// Starts the shell; `exited` settles with { code, signal, stdout, stderr }.
export function startShell({ profile, root, args = [], env = {}, cwd, binaryPath } = {}) {
  const child = spawn(binaryPath || binary, args, {
    cwd: cwd || repo,
    env: shellEnv(profile, root ? { VELMARA_DESKTOP_ROOT: root, ...env } : env),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => resolve({ code, signal, stdout, stderr }));
  });
  return { child, exited, pid: child.pid, output: () => ({ stdout, stderr }) };
}

export async function stopShell(shell) {
  if (shell.child.exitCode === null && shell.child.signalCode === null) {
    shell.child.kill('SIGKILL');
  }
  return shell.exited;
}

export async function xdotool(...args) {
  try {
    const { stdout } = await run('xdotool', args);
    return stdout.trim();
  } catch {
    return '';
  }
}

// Paces input for a program that drops keys sent too early; a check never follows it: to see that
// something happened, wait for it with waitUntil.
export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls until check() gives something other than undefined, null or false, and gives that. `what`
// names what is waited for, or is a function that describes it when the time has run out.
export async function waitUntil(check, what, timeoutMs = 15000, everyMs = 150) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    const last = await check();
    if (last !== undefined && last !== null && last !== false) return last;
    await sleep(everyMs);
  }
  throw new Error(`timed out waiting for ${typeof what === 'function' ? what() : what}`);
}

// Polls read() until it gives the same value (compared as JSON) on two looks in a row, and that
// value passes accept(); gives that value. What is still moving or being drawn is not yet there.
export async function waitUntilSteady(read, accept, what, timeoutMs = 15000, everyMs = 150) {
  let last;
  return waitUntil(async () => {
    const now = await read();
    const steady = last !== undefined && JSON.stringify(now) === JSON.stringify(last);
    last = now;
    return steady && accept(now) ? now : undefined;
  }, what, timeoutMs, everyMs);
}

// How the shell ended, or null when it still runs after `timeoutMs`. The timer is cleared, so it
// keeps no test file alive.
export async function exitedWithin(shell, timeoutMs = 15000) {
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(() => resolve(null), timeoutMs); });
  try {
    return await Promise.race([shell.exited, late]);
  } finally {
    clearTimeout(timer);
  }
}

export async function visibleWindows(pid) {
  const ids = (await xdotool('search', '--onlyvisible', '--pid', String(pid), '--name', '.')).split('\n').filter(Boolean);
  const windows = [];
  for (const id of ids) windows.push({ id, title: await xdotool('getwindowname', id) });
  return windows;
}

// The first of the process's visible windows for which pick() gives a value, and that value.
async function waitForVisibleWindow(pid, pick, what, timeoutMs) {
  let seen = [];
  return waitUntil(async () => {
    seen = await visibleWindows(pid);
    for (const window of seen) {
      const picked = pick(window);
      if (picked !== undefined) return picked;
    }
    return undefined;
  }, () => `${what} (saw: ${JSON.stringify(seen.map((w) => w.title))})`, timeoutMs);
}

// A visible window of the process whose title matches: { id, title }.
export function waitForWindow(pid, titlePattern, timeoutMs = 20000) {
  return waitForVisibleWindow(pid, (w) => (titlePattern.test(w.title) ? w : undefined),
    `a window matching ${titlePattern}`, timeoutMs);
}

// The window whose page reports under `prefix` (its document title is the prefix and JSON), once
// the report passes `accept`: { id, data }. Test pages report under "report:".
export function waitForTitle(pid, prefix, accept = () => true, timeoutMs = 20000) {
  return waitForVisibleWindow(pid, ({ id, title }) => {
    if (!title.startsWith(prefix)) return undefined;
    const data = JSON.parse(title.slice(prefix.length));
    return accept(data) ? { id, data } : undefined;
  }, `a window reporting ${prefix}`, timeoutMs);
}

export async function waitForGone(pid, id, timeoutMs = 10000) {
  await waitUntil(async () => !(await visibleWindows(pid)).some((w) => w.id === id), `window ${id} to go`, timeoutMs);
}

export async function screenshot(name) {
  mkdirSync(artifacts, { recursive: true });
  const file = join(artifacts, `${name}.png`);
  try {
    await run('import', ['-window', 'root', file]);
  } catch {
    // A screenshot is an artifact for people; its failure fails no test.
  }
  return file;
}

// A window manager, so that close buttons (WM_DELETE_WINDOW), focus and maximizing work.
let windowManager;
export async function ensureWindowManager() {
  if (windowManager) return;
  windowManager = spawn('openbox', ['--sm-disable'], { stdio: 'ignore', detached: false });
  windowManager.unref();
  await sleep(500);
}

export async function closeWindow(id) {
  await run('wmctrl', ['-i', '-c', id]);
}

export function fixture(name) {
  return join(here, 'fixtures', name, 'app');
}

export { existsSync };
