// The update flow of the real binary against an update feed on loopback over https: the check,
// the person's answer in the GTK question, the download, the Minisign signature and the installer.
// The feed's certificate comes from an authority made here, at the path the test build trusts
// (the configure option VELMARA_TEST_CA_FILE, which scripts/test.sh sets).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { promisify } from 'node:util';
import {
  makeHome, startShell, stopShell, waitForWindow, screenshot, ensureWindowManager, fixture, binary,
  waitForTitle, waitForGone, waitUntil, exitedWithin,
} from './helpers.mjs';
import { activate, pressKeys } from './support.mjs';

const run = promisify(execFile);

// The CA file the binary was configured to trust, as its build's cache records it.
function trustedCaFile() {
  const cache = join(dirname(binary), 'CMakeCache.txt');
  const line = existsSync(cache) && readFileSync(cache, 'utf8').split('\n').find((l) => l.startsWith('VELMARA_TEST_CA_FILE:'));
  return line ? line.slice(line.indexOf('=') + 1).trim() : '';
}

// An authority at `caFile` and a certificate for 127.0.0.1 that it signed.
async function makeCertificates(folder, caFile) {
  const key = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  mkdirSync(dirname(caFile), { recursive: true });
  await run('openssl', ['req', '-x509', ...key, '-keyout', join(folder, 'ca.key'), '-out', caFile, '-days', '2',
    '-subj', '/CN=Velmara e2e authority', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  await run('openssl', ['req', ...key, '-keyout', join(folder, 'server.key'), '-out', join(folder, 'server.csr'),
    '-subj', '/CN=127.0.0.1']);
  writeFileSync(join(folder, 'server.ext'),
    'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n');
  await run('openssl', ['x509', '-req', '-in', join(folder, 'server.csr'), '-CA', caFile, '-CAkey', join(folder, 'ca.key'),
    '-CAcreateserial', '-out', join(folder, 'server.pem'), '-days', '2', '-extfile', join(folder, 'server.ext')]);
  return { key: readFileSync(join(folder, 'server.key')), cert: readFileSync(join(folder, 'server.pem')) };
}

// A key pair without a password; answers the public key line and a signing function.
async function makeSigningKey(folder) {
  const pub = join(folder, 'minisign.pub');
  const secret = join(folder, 'minisign.key');
  await run('minisign', ['-G', '-W', '-p', pub, '-s', secret]);
  return {
    pubkey: readFileSync(pub, 'utf8').split('\n')[1],
    async sign(file, comment) {
      await run('minisign', ['-S', '-s', secret, '-m', file, '-x', `${file}.minisig`, '-t', comment]);
      return readFileSync(`${file}.minisig`, 'utf8');
    },
  };
}

const arch = { x64: 'x86_64', arm64: 'aarch64', ia32: 'i686', arm: 'armv7' }[process.arch];

test('a check asks first, refuses a package whose signature fails, and starts a verified installer', async () => {
  const caFile = trustedCaFile();
  assert.ok(caFile, `${binary} was built without -DVELMARA_TEST_CA_FILE=…; scripts/test.sh sets it`);
  await ensureWindowManager();
  const profile = makeHome();
  const work = mkdtempSync(join(tmpdir(), 'velmara-e2e-feed-'));
  const tls = await makeCertificates(work, caFile);
  const signer = await makeSigningKey(work);

  // The package is the installer itself: it notes the arguments it was started with.
  const ran = join(profile.home, 'installer-ran.txt');
  const installer = join(work, 'installer.sh');
  writeFileSync(installer, `#!/bin/sh\nprintf '%s\\n' "$@" > '${ran}'\n`);
  const good = readFileSync(installer);
  const signature = await signer.sign(installer, 'version 0.5.0');
  const tampered = Buffer.concat([good, Buffer.from('# one line more\n')]);

  const requests = [];
  let downloads = 0;
  const feed = createServer(tls, (request, response) => {
    requests.push(request.url);
    const { port } = feed.address();
    if (request.url === `/feed/linux-${arch}/0.4.0`) {
      const manifest = JSON.stringify({
        version: '0.5.0', notes: 'e2e', pub_date: '2026-01-01T00:00:00Z',
        platforms: { [`linux-${arch}`]: { url: `https://127.0.0.1:${port}/package`, signature } },
      });
      response.writeHead(200, { 'Content-Type': 'application/json' });
      response.end(manifest);
    } else if (request.url === '/package') {
      // The first download is not the signed package.
      downloads += 1;
      response.writeHead(200, { 'Content-Type': 'application/octet-stream' });
      response.end(downloads === 1 ? tampered : good);
    } else {
      response.writeHead(404);
      response.end();
    }
  });
  await new Promise((resolve) => feed.listen(0, '127.0.0.1', resolve));

  const root = mkdtempSync(join(tmpdir(), 'velmara-e2e-updates-'));
  cpSync(fixture('updates'), join(root, 'app'), { recursive: true });
  writeFileSync(join(root, 'shell.json'), JSON.stringify({
    name: 'E2E Updates',
    updates: {
      endpoint: `https://127.0.0.1:${feed.address().port}/feed/{{target}}-{{arch}}/{{current_version}}`,
      pubkey: signer.pubkey, auto: false,
    },
  }));
  const shell = startShell({ profile, root: join(root, 'app') });
  try {
    const outcomes = (count) => waitForTitle(shell.pid, 'report:', (r) => r.error || r.outcomes.length >= count);
    const question = async () => {
      const dialog = await waitForWindow(shell.pid, /^Update available$/);
      await activate(dialog.id);
      return dialog;
    };

    // The question closed without a choice (Escape) installs nothing.
    let dialog = await question();
    await screenshot('update-question');
    await pressKeys('Escape');
    await waitForGone(shell.pid, dialog.id);
    let report = await outcomes(1);
    assert.equal(report.data.error, undefined);
    assert.deepEqual(report.data.status, { available: true, auto: false });
    assert.deepEqual(report.data.outcomes, [{ result: 'declined' }]);
    assert.equal(downloads, 0);
    assert.equal(requests[0], `/feed/linux-${arch}/0.4.0`);

    // "Install now" (the default button) downloads a package that fails its signature.
    dialog = await question();
    await pressKeys('Return');
    await waitForGone(shell.pid, dialog.id);
    report = await outcomes(2);
    assert.equal(report.data.outcomes[1].code, 'install');
    assert.equal(report.data.outcomes[1].message, 'install: the package does not match its signature');
    assert.equal(downloads, 1);
    assert.ok(!existsSync(ran), 'the refused package did not run');

    // The signed package runs with the program's path, and the shell ends with 0.
    dialog = await question();
    await pressKeys('Return');
    const ended = await exitedWithin(shell);
    assert.ok(ended, 'the shell ended after starting the installer');
    assert.equal(ended.code, 0);
    assert.equal(downloads, 2);
    // The installer runs detached, so its note may come a moment after the shell ended.
    const note = await waitUntil(() => existsSync(ran) && readFileSync(ran, 'utf8').endsWith('\n') && readFileSync(ran, 'utf8'),
      'the installer to note its arguments');
    assert.equal(note, `${realpathSync(binary)}\n`);
  } finally {
    await stopShell(shell);
    feed.closeAllConnections();
    await new Promise((resolve) => feed.close(resolve));
  }
});
