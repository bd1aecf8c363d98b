// Runs the real binary under the test's X display and looks at it from outside: window titles with
// xdotool, screenshots with ImageMagick, files on disk.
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

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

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

// Visible windows of the process whose title matches; polls until the time runs out.
export async function waitForWindow(pid, titlePattern, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  let last = [];
  while (Date.now() < deadline) {
    const ids = (await xdotool('search', '--onlyvisible', '--pid', String(pid), '--name', '.')).split('\n').filter(Boolean);
    last = [];
    for (const id of ids) {
      const title = await xdotool('getwindowname', id);
      last.push(title);
      if (titlePattern.test(title)) return { id, title };
    }
    await sleep(150);
  }
  throw new Error(`no window matching ${titlePattern} (saw: ${JSON.stringify(last)})`);
}

export async function windowTitles(pid) {
  const ids = (await xdotool('search', '--onlyvisible', '--pid', String(pid), '--name', '.')).split('\n').filter(Boolean);
  const titles = [];
  for (const id of ids) titles.push(await xdotool('getwindowname', id));
  return titles;
}

// A page reports what it saw by setting its document title to "report:" and JSON.
export async function waitForReport(pid, timeoutMs = 20000) {
  const { title } = await waitForWindow(pid, /^report:/, timeoutMs);
  return JSON.parse(title.slice('report:'.length));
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
