'use strict';

// The page's update flow against the real updater (in the test bridge), the
// local service over TLS and a release made by tools/release with a throwaway
// key: the banner, "Update & Restart", the signature check and the install
// into a copy of an executable.

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { ROOT, startStack } = require('../../tools/local_service/stack');
const { until, openWindow } = require('./window');

const EMAIL = 'ada@example.com';
const PASSWORD = 'correct horse: battery';
const VERSION = '0.2.0';
const OLD_PROGRAM = '#!/bin/sh\necho version 0.1.6\n';
const NEW_PROGRAM = '#!/bin/sh\necho version 0.2.0\n';

test('an offered update installs through the page; a bad signature changes nothing', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qvx-e2e-update-'));
  const servicesLog = path.join(dir, 'services.log');

  // A throwaway signing key pair, and the release made the way a distributor makes one.
  const keys = path.join(dir, 'keys');
  fs.mkdirSync(keys);
  childProcess.execFileSync('minisign', ['-G', '-W', '-p', path.join(keys, 'key.pub'), '-s', path.join(keys, 'key.sec')],
    { stdio: 'ignore' });
  const releases = path.join(dir, 'releases');
  const built = path.join(dir, 'built-program');
  fs.writeFileSync(built, NEW_PROGRAM);
  const releaseFile = path.join(releases, `qvx-velmora-cloud-${VERSION}-linux-x86_64`);
  const manifestFile = path.join(releases, 'latest.json');

  // The program that an install replaces: a copy in a folder of its own.
  const appDir = path.join(dir, 'app');
  fs.mkdirSync(appDir);
  const executable = path.join(appDir, 'qvx_velmora_cloud');
  fs.writeFileSync(executable, OLD_PROGRAM, { mode: 0o751 });
  fs.chmodSync(executable, 0o751);

  const stack = await startStack(dir, {
    accounts: { [EMAIL]: PASSWORD },
    tickMs: 20,
    stderr: fs.openSync(servicesLog, 'a'),
    updaterJson: manifestFile,
    updaterRelease: releaseFile,
    updaterPubkey: fs.readFileSync(path.join(keys, 'key.pub')).toString('base64'),
    updaterExecutable: executable,
  });
  after(async () => {
    await stack.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });
  childProcess.execFileSync(path.join(ROOT, 'tools', 'release'),
    ['--out', releases, '--notes', 'Faster sync.', built, path.join(keys, 'key.sec'), VERSION,
      stack.service + '/download/updater'], { stdio: 'ignore' });
  const goodManifest = fs.readFileSync(manifestFile, 'utf8');

  // Signed in with a confirmed folder, so the page opens on the control panel.
  const local = path.join(dir, 'sync');
  assert.equal((await stack.invoke('login', { username: EMAIL, password: PASSWORD })).ok, true);
  await stack.invoke('remember_user', { username: EMAIL });
  await stack.invoke('choose_sync_folder', { path: local });

  const { page, pageErrors } = await openWindow(stack, after);
  const text = (id) => page.textContent('#' + id);
  const appFolder = () => fs.readdirSync(appDir).sort();
  const openPanel = async () => {
    await page.goto(stack.page);
    await until('the control panel', () => page.isVisible('#panel-view'));
    await until('the update banner', () => page.isVisible('#update-banner'));
    assert.equal(await text('update-text'), `Version ${VERSION} is available (you're on 0.1.6).`);
  };

  // Signed with another key: refused, and nothing changes.
  const manifest = JSON.parse(goodManifest);
  fs.writeFileSync(path.join(keys, 'other-input'), NEW_PROGRAM + 'tampered\n');
  childProcess.execFileSync('minisign', ['-S', '-s', path.join(keys, 'key.sec'), '-m', path.join(keys, 'other-input')],
    { stdio: 'ignore' });
  manifest.platforms['linux-x86_64'].signature = fs.readFileSync(path.join(keys, 'other-input.minisig'), 'utf8');
  fs.writeFileSync(manifestFile, JSON.stringify(manifest));
  await openPanel();
  await page.click('#btn-install-update');
  await until('the alert', async () => (await page.evaluate(() => window.__e2e.alerts.length)) > 0);
  assert.deepEqual(await page.evaluate(() => window.__e2e.alerts),
    ["Update failed: The update's signature did not verify: the file does not match the signature"]);
  assert.equal(await text('btn-install-update'), 'Update & Restart');
  assert.equal(await page.isDisabled('#btn-install-update'), false);
  assert.equal(fs.readFileSync(executable, 'utf8'), OLD_PROGRAM);
  assert.deepEqual(appFolder(), ['qvx_velmora_cloud']);
  assert.equal(await stack.restarts(), 0);

  // The release as published: downloaded, verified, installed, then the restart.
  fs.writeFileSync(manifestFile, goodManifest);
  await openPanel();
  await page.click('#btn-install-update');
  await until('the restart', async () => (await stack.restarts()) === 1);
  assert.equal(fs.readFileSync(executable, 'utf8'), NEW_PROGRAM);
  assert.equal(fs.statSync(executable).mode & 0o7777, 0o751);
  assert.deepEqual(appFolder(), ['qvx_velmora_cloud']);
  assert.deepEqual(await page.evaluate(() => window.__e2e), { alerts: [], messages: [], relaunches: 1 });
  assert.deepEqual(pageErrors, []);
});
