// What the sign-in, suite and dialog tests need beyond helpers.mjs: keyboard and mouse through
// xdotool, finding a button on screen by its colour, a private Secret Service and a stand-in
// browser in the test's own profile. Its waits are built on helpers.mjs's.
import { execFile, spawn } from 'node:child_process';
import { mkdirSync, writeFileSync, readFileSync, chmodSync, existsSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { sleep, shellEnv, xdotool, screenshot, waitUntil, waitUntilSteady, waitForGone } from './helpers.mjs';

const run = promisify(execFile);

async function tool(name, args, options = {}) {
  const { stdout } = await run(name, args, { maxBuffer: 64 * 1024 * 1024, ...options });
  return stdout;
}

// Gives the window the keyboard focus through the window manager.
export async function activate(id) {
  await waitUntil(async () => {
    await xdotool('windowactivate', '--sync', id);
    return (await xdotool('getactivewindow')) === id;
  }, `window ${id} to take the focus`, 5000, 200);
}

export async function pressKeys(...keys) {
  await tool('xdotool', ['key', '--clearmodifiers', ...keys]);
}

export async function typeText(text) {
  await tool('xdotool', ['type', '--clearmodifiers', '--delay', '15', text]);
}

export async function clickAt(id, x, y) {
  await tool('xdotool', ['mousemove', '--window', id, String(Math.round(x)), String(Math.round(y)), 'click', '1']);
}

export async function geometry(id) {
  const out = await xdotool('getwindowgeometry', '--shell', id);
  const values = Object.fromEntries(out.split('\n').map((line) => line.split('=')));
  return { x: Number(values.X), y: Number(values.Y), width: Number(values.WIDTH), height: Number(values.HEIGHT) };
}

export async function isMaximized(id) {
  const out = await tool('xprop', ['-id', id, '_NET_WM_STATE']).catch(() => '');
  return out.includes('_NET_WM_STATE_MAXIMIZED_VERT') && out.includes('_NET_WM_STATE_MAXIMIZED_HORZ');
}

// The box of the window's pixels within `tolerance` of the colour [r, g, b], or null when there are
// none. The window's content is read straight from the X server, so the box is in the coordinates
// that clickAt() takes.
export async function colorBox(id, [r, g, b], tolerance = 24) {
  let ppm;
  try {
    ppm = (await run('import', ['-window', id, '-depth', '8', 'ppm:-'], { encoding: 'buffer', maxBuffer: 64 * 1024 * 1024 })).stdout;
  } catch {
    return null;
  }
  // The header: "P6", width, height, the largest value, each after white space.
  const fields = [];
  let at = 0;
  while (fields.length < 4) {
    while (/\s/.test(String.fromCharCode(ppm[at]))) at += 1;
    let word = '';
    while (!/\s/.test(String.fromCharCode(ppm[at]))) word += String.fromCharCode(ppm[at++]);
    fields.push(word);
  }
  at += 1;
  const width = Number(fields[1]);
  const height = Number(fields[2]);
  let box = null;
  for (let y = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1) {
      const p = at + (y * width + x) * 3;
      if (Math.abs(ppm[p] - r) > tolerance || Math.abs(ppm[p + 1] - g) > tolerance || Math.abs(ppm[p + 2] - b) > tolerance) continue;
      if (!box) box = { left: x, top: y, right: x, bottom: y };
      box.left = Math.min(box.left, x);
      box.right = Math.max(box.right, x);
      box.top = Math.min(box.top, y);
      box.bottom = Math.max(box.bottom, y);
    }
  }
  if (!box) return null;
  return { ...box, x: (box.left + box.right) / 2, y: (box.top + box.bottom) / 2 };
}

// A box that has been the same on two looks in a row: the page has finished drawing it.
export async function steadyColorBox(id, color, differentFrom = null, timeoutMs = 15000) {
  const moved = (box) => !differentFrom || JSON.stringify(box) !== JSON.stringify(differentFrom);
  return waitUntilSteady(() => colorBox(id, color), (box) => box !== null && moved(box),
    `a steady ${JSON.stringify(color)} box in window ${id}`, timeoutMs, 250);
}

// Takes the window out of its maximized state, then gives it this size and position.
export async function placeWindow(id, { x, y, width, height }) {
  await tool('wmctrl', ['-i', '-r', id, '-b', 'remove,maximized_vert,maximized_horz']);
  await waitUntil(async () => !(await isMaximized(id)), 'the window to leave maximized');
  await tool('xdotool', ['windowsize', id, String(width), String(height)]);
  await tool('xdotool', ['windowmove', id, String(x), String(y)]);
  return waitUntilSteady(() => geometry(id), (now) => now.width === width && now.height === height,
    `window ${id} at ${width}x${height}`, 10000, 200);
}

// Does `act` in the dialog until the dialog goes. A chooser completes a typed path while it loads
// the folder, and keys given before that has settled can be swallowed, so an attempt that leaves
// the dialog open is made again.
export async function answerDialog(pid, id, act) {
  let failure;
  for (let attempt = 0; attempt < 3; attempt += 1) {
    await activate(id);
    await act();
    try {
      await waitForGone(pid, id, 3000);
      return;
    } catch (error) {
      failure = error;
      await screenshot(`dialog-attempt-${attempt + 1}`);
    }
  }
  throw failure;
}

// Types the path into the chooser's location field (Ctrl+L), in place of what it held.
export async function typeLocation(path) {
  await pressKeys('ctrl+l');
  await sleep(300);
  await pressKeys('ctrl+a');
  await typeText(path);
  await sleep(500);
}

// Accepts the typed path.
export async function answerWithPath(pid, id, path) {
  await answerDialog(pid, id, async () => {
    await typeLocation(path);
    await pressKeys('Return');
  });
}

async function secretsOwned() {
  const out = await tool('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path',
    '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.NameHasOwner', 'org.freedesktop.secrets']).catch(() => '');
  return out.includes('true');
}

// An unlocked gnome-keyring on the test's session bus, keeping its files in the test's profile.
export async function startKeyring(profile) {
  if (await secretsOwned()) throw new Error('another Secret Service already runs on this session bus');
  const daemon = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
    env: shellEnv(profile),
    stdio: ['pipe', 'ignore', 'pipe'],
  });
  let stderr = '';
  daemon.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => daemon.on('exit', resolve));
  daemon.stdin.end('velmara-e2e');
  try {
    await waitUntil(secretsOwned, 'the Secret Service', 10000, 100);
  } catch (error) {
    daemon.kill('SIGKILL');
    error.message += `: ${stderr}`;
    throw error;
  }
  return {
    async stop() {
      if (daemon.exitCode === null && daemon.signalCode === null) daemon.kill('SIGTERM');
      await exited;
      await waitUntil(async () => !(await secretsOwned()), 'the Secret Service to go', 10000, 100);
    },
  };
}

// The object paths of the keyring items whose attributes include all of `attributes`.
export async function keyringItems(attributes) {
  const dict = '{' + Object.entries(attributes).map(([k, v]) => `'${k}': '${v}'`).join(', ') + '}';
  const out = await tool('gdbus', ['call', '--session', '--dest', 'org.freedesktop.secrets', '--object-path',
    '/org/freedesktop/secrets', '--method', 'org.freedesktop.Secret.Service.SearchItems', dict]);
  return [...out.matchAll(/'(\/org\/freedesktop\/secrets\/[^']+)'/g)].map((m) => m[1]);
}

// The files under `folder` whose bytes contain `text`.
export function filesContaining(folder, text) {
  const found = [];
  const needle = Buffer.from(text);
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      let info;
      try {
        info = statSync(path);
      } catch {
        continue;
      }
      if (info.isDirectory()) walk(path);
      else if (info.isFile() && readFileSync(path).includes(needle)) found.push(path);
    }
  };
  walk(folder);
  return found;
}

// Makes a script the profile's default web browser; it only notes each address it is given.
export function installFakeBrowser(profile) {
  const log = join(profile.home, 'browser-opened.txt');
  const script = join(profile.home, 'fake-browser.sh');
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`);
  chmodSync(script, 0o755);
  const applications = join(profile.home, '.local', 'share', 'applications');
  mkdirSync(applications, { recursive: true });
  writeFileSync(join(applications, 'velmara-e2e-browser.desktop'), [
    '[Desktop Entry]', 'Type=Application', 'Name=E2E Browser', `Exec=${script} %u`,
    'MimeType=x-scheme-handler/http;x-scheme-handler/https;', 'NoDisplay=true', '',
  ].join('\n'));
  const config = join(profile.home, '.config');
  mkdirSync(config, { recursive: true });
  writeFileSync(join(config, 'mimeapps.list'), [
    '[Default Applications]', 'x-scheme-handler/http=velmara-e2e-browser.desktop',
    'x-scheme-handler/https=velmara-e2e-browser.desktop', '',
  ].join('\n'));
  return () => (existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean) : []);
}
