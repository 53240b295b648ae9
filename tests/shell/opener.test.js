'use strict';

// The opener in the real window: it hands the folder to the system's default
// handler without the window waiting, even when the folder's file system stops
// answering (a network share gone quiet, here a FUSE file system that holds
// every look-up the program's main thread makes until the test lets go).

const { test } = require('node:test');
const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const h = require('./harness');

const dataHome = process.env.XDG_DATA_HOME ?? path.join(os.homedir(), '.local', 'share');
const configHome = process.env.XDG_CONFIG_HOME ?? path.join(os.homedir(), '.config');

// A default handler for folders that writes down what it was given.
function installFolderHandler(dir) {
  const opened = path.join(dir, 'opened');
  const script = path.join(dir, 'record-open');
  fs.writeFileSync(script, `#!/bin/sh\necho "$1" >> '${opened}'\n`, { mode: 0o755 });
  const applications = path.join(dataHome, 'applications');
  fs.mkdirSync(applications, { recursive: true });
  const entry = path.join(applications, 'qvx-test-folder-handler.desktop');
  fs.writeFileSync(entry, `[Desktop Entry]\nType=Application\nName=Folder handler of the tests\nExec=${script} %u\n` +
    'MimeType=inode/directory;\nNoDisplay=true\n');
  fs.mkdirSync(configHome, { recursive: true });
  const defaults = path.join(configHome, 'mimeapps.list');
  fs.writeFileSync(defaults, '[Default Applications]\ninode/directory=qvx-test-folder-handler.desktop\n');
  return { opened, remove: () => [entry, defaults].forEach((file) => fs.rmSync(file, { force: true })) };
}

test('opening a folder whose file system hangs leaves the window answering', async (t) => {
  const folder = h.programFolder();
  const mount = path.join(folder.dir, 'share');
  const control = path.join(folder.dir, 'control');
  fs.mkdirSync(mount);
  fs.mkdirSync(control);
  const held = childProcess.spawn('/usr/bin/python3', [path.join(__dirname, 'held_folder.py'), mount, control],
    { stdio: ['ignore', 'inherit', 'inherit'] });
  const handler = installFolderHandler(folder.dir);
  const settingsFile = path.join(dataHome, 'QVXVelmoraCloud', 'settings.json');
  let session;
  t.after(async () => {
    fs.writeFileSync(path.join(control, 'release'), '');
    await session?.stop();
    try {
      childProcess.execFileSync('umount', [mount]);
    } catch (_) {
      // not mounted
    }
    await h.stopPid(held.pid);
    handler.remove();
    fs.rmSync(settingsFile, { force: true });
    fs.rmSync(folder.dir, { recursive: true, force: true });
  });
  const sync = path.join(mount, 'Sync');
  await h.until('the file system', () => fs.existsSync(sync) && fs.statSync(sync).isDirectory());
  fs.mkdirSync(path.dirname(settingsFile), { recursive: true });
  fs.writeFileSync(settingsFile, JSON.stringify({
    remembered_username: null, sync_folder: sync, remote_subpath: 'QVX-CLOUD-TEST', paused: false,
    autostart_enabled: false, folder_confirmed: true,
  }, null, 2));

  session = await h.Session.start(folder.program, { log: path.join(folder.dir, 'program.log') });
  await session.waitBooted();
  // From now on the folder hangs for the program's main thread.
  fs.writeFileSync(path.join(control, 'pid'), String(session.pid));
  await session.execute(`window.__opened = 'pending';
    window.__BRIDGE__.core.invoke('open_sync_folder', {})
      .then((ok) => { window.__opened = { ok }; }, (error) => { window.__opened = { error }; });`);
  const meanwhile = await session.executeAsync(`
    const done = arguments[0];
    setTimeout(() => Promise.race([
      window.__BRIDGE__.core.invoke('plugin:app|name', {}).then((ok) => ({ ok })),
      new Promise((resolve) => setTimeout(() => resolve('no answer within 5 s'), 5000)),
    ]).then(done), 500);`);
  assert.deepEqual(meanwhile, { ok: 'QVX Velmora Cloud' }, 'the window waited for the opener');

  // Once the share answers again, the handler gets the folder.
  fs.writeFileSync(path.join(control, 'release'), '');
  await h.until('the opener to answer', async () => (await session.execute('return window.__opened;')) !== 'pending',
    20000);
  assert.deepEqual(await session.execute('return window.__opened;'), { ok: null });
  await h.until('the handler to run', () => fs.existsSync(handler.opened));
  // GIO hands a local folder to the handler as its path.
  assert.equal(fs.readFileSync(handler.opened, 'utf8'), `${sync}\n`);
});
