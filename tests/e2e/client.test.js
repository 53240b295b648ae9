'use strict';

// The built-in page in Chromium against the real native commands (the test
// bridge), the local service over TLS and real rclone syncing over WebDAV.

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { startStack } = require('../../tools/local_service/stack');
const { until, openWindow } = require('./window');

const EMAIL = 'ada@example.com';
const PASSWORD = 'correct horse: battery';
const ARTIFACTS = path.join(__dirname, '..', '..', 'test-artifacts', 'e2e');

function readOr(file, fallback) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch (_) {
    return fallback;
  }
}

test('sign in, set up a folder, sync both ways, sign out', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qvx-e2e-'));
  // The service's and the bridge's own output goes to a file, shown when a step fails.
  const servicesLog = path.join(dir, 'services.log');
  const stack = await startStack(dir, {
    accounts: { [EMAIL]: PASSWORD },
    tickMs: 20,
    stderr: fs.openSync(servicesLog, 'a'),
  });
  after(async () => {
    await stack.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  const { page, pageErrors } = await openWindow(stack, after);

  const logPath = path.join(process.env.XDG_DATA_HOME ?? path.join(os.homedir(), '.local', 'share'), 'QVXVelmoraCloud', 'sync.log');
  const explained = (err) => {
    err.message += '\n--- sync.log:\n' + readOr(logPath, '(none)') + '\n--- services:\n' + readOr(servicesLog, '(none)');
    return err;
  };
  const visible = (id) => page.isVisible('#' + id);
  const text = (id) => page.textContent('#' + id);
  const waitView = (id) => until(id, () => visible(id));
  const waitText = (id, expected, timeoutMs) =>
    until(`${id} to read ${JSON.stringify(expected)}`, async () => (await text(id)) === expected, timeoutMs);
  const screenshot = async (name) => {
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: path.join(ARTIFACTS, name + '.png') });
  };
  t.after(async () => {
    if (!page.isClosed()) await screenshot('last').catch(() => {});
  });

  // Already on the server before the client starts: it must arrive here.
  fs.writeFileSync(path.join(stack.remote, 'from_server.txt'), 'made on the server\n');

  await page.goto(stack.page);
  await waitView('login-view');
  await until('the start-up session check', async () => !(await page.isDisabled('#login-btn')));
  assert.equal(await visible('setup-view'), false);

  // A wrong password: the service answers 401 and the page says so.
  await page.fill('#email', EMAIL);
  await page.fill('#password', 'not the password');
  await page.click('#login-btn');
  await waitText('login-error', 'Incorrect email or password.');
  assert.equal(await visible('login-error'), true);
  assert.equal(await visible('setup-view'), false);

  await page.fill('#password', PASSWORD);
  await page.click('#login-btn');
  await waitView('setup-view');
  assert.equal(await visible('login-view'), false);
  assert.equal(await text('folder-path-display'), path.join(os.homedir(), 'QVX Velmora Cloud'));

  // Another folder, chosen through the (test) picker; it does not exist yet.
  const local = path.join(dir, 'My Velmora Files');
  await stack.queuePicker(local);
  await page.click('#change-folder-btn');
  await waitText('folder-path-display', local);
  await screenshot('setup');

  await page.click('#confirm-folder-btn');
  await waitView('panel-view');
  assert.equal(await text('user-display'), EMAIL);
  try {
    await waitText('status-text', 'Synced', 30000);
  } catch (err) {
    throw explained(err);
  }
  await screenshot('synced');
  assert.equal(readOr(path.join(local, 'from_server.txt'), null), 'made on the server\n');

  // A file made here reaches the service's storage, and the page lists it.
  fs.writeFileSync(path.join(local, 'made_here.txt'), 'made on this computer\n');
  try {
    await until('made_here.txt on the server', () => readOr(path.join(stack.remote, 'made_here.txt'), null) === 'made on this computer\n', 30000);
    await until('the activity list to name made_here.txt', async () =>
      (await page.locator('#activity-list .activity-item').allTextContents()).includes('Added: made_here.txt'), 10000);
  } catch (err) {
    throw explained(err);
  }
  await waitText('status-text', 'Synced', 30000);

  // Sign-out: back to the sign-in view, nobody remembered, no session to resume.
  await page.click('#btn-logout');
  await waitView('login-view');
  assert.equal(await visible('panel-view'), false);
  assert.equal(await page.inputValue('#password'), '');
  const settings = await stack.invoke('get_settings');
  assert.equal(settings.remembered_username, null);
  assert.equal(settings.sync_folder, local);
  assert.equal(settings.folder_confirmed, true);
  assert.equal(await stack.invoke('check_existing_session'), null);

  assert.deepEqual(await page.evaluate(() => window.__e2e), { alerts: [], messages: [], relaunches: 0 });
  assert.deepEqual(pageErrors, []);
});
