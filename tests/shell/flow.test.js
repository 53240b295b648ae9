'use strict';

// The whole way through in the real window: sign in against the local service,
// set up a folder through the native chooser (answered with xdotool, as a person
// would), sync real files with real rclone, see "Synced", sign out.

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const h = require('./harness');
const { startService } = require('../../tools/local_service/stack');

const EMAIL = 'zoe@example.com'; // the page's e-mail field takes ASCII addresses only
const PASSWORD = 'correct horse: battery 日本';
const LOCAL_FILE = 'from the desktop é 日本 🎉.txt';

function readOr(file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch (_) {
    return '(none)';
  }
}

// Focuses the chooser, types the folder into its location entry and accepts it.
function answerFolderChooser(id, folder) {
  h.tool('xdotool', ['windowfocus', '--sync', id]);
  h.tool('xdotool', ['key', '--clearmodifiers', 'ctrl+l']);
  h.tool('xdotool', ['type', '--delay', '15', folder], 20000);
  h.tool('xdotool', ['key', 'Return']);
}

test('sign in, choose a folder, sync, sign out', async (t) => {
  const folder = h.programFolder();
  const servicesLog = path.join(folder.dir, 'services.log');
  const programLog = path.join(folder.dir, 'program.log');
  const service = await startService(path.join(folder.dir, 'service'), {
    accounts: { [EMAIL]: PASSWORD },
    stderr: fs.openSync(servicesLog, 'a'),
  });
  after(async () => {
    await service.stop();
    fs.rmSync(folder.dir, { recursive: true, force: true });
  });
  fs.writeFileSync(path.join(service.remote, 'from-the-server.txt'), 'made on the server\n');
  const chosen = path.join(os.homedir(), 'Chosen Folder');
  fs.mkdirSync(chosen, { recursive: true });
  fs.writeFileSync(path.join(chosen, LOCAL_FILE), 'made on the desktop\n');

  const env = { ...process.env, SSL_CERT_FILE: service.ca.cert, QVX_TEST_SERVICE: service.url, QVX_TEST_ENGINE_TICK_MS: '20' };
  const session = await h.Session.start(folder.program, { env, log: programLog });
  t.after(() => session.stop());
  const logPath = path.join(process.env.XDG_DATA_HOME ?? path.join(os.homedir(), '.local', 'share'), 'QVXVelmoraCloud', 'sync.log');
  const step = async (what, fn) => {
    try {
      return await fn();
    } catch (err) {
      h.screenshot(session.window.id, 'flow-failed');
      err.message = `${what}: ${err.message}\n--- sync.log:\n${readOr(logPath)}\n--- services:\n${readOr(servicesLog)}` +
        `\n--- program:\n${readOr(programLog)}`;
      throw err;
    }
  };

  await step('sign in', async () => {
    await session.waitBooted();
    await session.type('#email', EMAIL);
    await session.type('#password', PASSWORD);
    await session.click('#login-btn');
    await session.waitVisible('setup-view', 15000);
  });

  await step('choose the folder', async () => {
    const before = new Set(h.clientWindows().map((w) => w.id));
    await session.click('#change-folder-btn');
    const chooser = await h.until('the folder chooser', () =>
      h.clientWindows().find((w) => !before.has(w.id) && w.viewable && w.width !== 380));
    h.screenshot(chooser.id, 'folder-chooser');
    answerFolderChooser(chooser.id, chosen);
    await h.until('the chosen folder to show', async () => (await session.text('folder-path-display')) === chosen);
    await h.until('the chooser to close', () => !h.windowInfo(chooser.id)?.viewable);
  });

  await step('sync', async () => {
    await session.click('#confirm-folder-btn');
    await session.waitVisible('panel-view', 15000);
    await h.until('"Synced"', async () => (await session.text('status-text')) === 'Synced', 90000);
    assert.equal(readOr(path.join(chosen, 'from-the-server.txt')), 'made on the server\n');
    assert.equal(readOr(path.join(service.remote, LOCAL_FILE)), 'made on the desktop\n');
    h.screenshot(session.window.id, 'synced');
  });

  // The page stops its status poll while hidden and draws at once when shown:
  // it relies on the view telling it whether the window shows.
  await step('hide and show the window', async () => {
    assert.equal(await session.execute('return document.hidden;'), false);
    h.requestClose(session.window.id);
    await h.until('the window to hide', () => !h.windowInfo(session.window.id).viewable);
    await h.until('the page to be told', () => session.execute('return document.hidden;'));
    assert.equal(h.runProgram(folder.program, { env }).code, 0);
    await h.until('the window to show again', () => h.windowInfo(session.window.id).viewable);
    await h.until('the page to be told', async () => (await session.execute('return document.hidden;')) === false);
    // The engine runs pass after pass here (short waits): either state may show.
    assert.match(await session.text('status-text'), /^(Synced|Syncing…)$/);
  });

  await step('sign out', async () => {
    await session.click('#btn-logout');
    await session.waitVisible('login-view');
    const settings = (await session.invoke('get_settings')).ok;
    assert.equal(settings.remembered_username, null);
    assert.equal(settings.sync_folder, chosen);
  });
});
