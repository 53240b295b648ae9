'use strict';

// The page's relaunch: a fresh process of the same executable takes over as the
// running instance (the guard was released first) and this one ends.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');

const h = require('./harness');

test('a relaunch starts a fresh process that becomes the running instance', async (t) => {
  const folder = h.programFolder();
  const session = await h.Session.start(folder.program);
  let fresh = null;
  t.after(async () => {
    await session.stop();
    await h.stopPid(fresh);
    fs.rmSync(folder.dir, { recursive: true, force: true });
  });
  const old = session.pid;
  await session.waitBooted();
  // The process ends under the driver: the call gets no answer.
  await session.execute('window.__BRIDGE__.process.relaunch(); return null;').catch(() => {});

  await h.until('the old process to end', () => !h.alive(old));
  const main = await h.until('the new window', () => {
    const w = h.mainWindow();
    return w && w.viewable && h.windowPid(w.id) !== old ? w : null;
  }, 20000);
  fresh = h.windowPid(main.id);
  assert.equal(fs.readlinkSync(`/proc/${fresh}/exe`), folder.program);

  // The fresh process holds the guard: another start hands over to it.
  const second = h.runProgram(folder.program);
  assert.equal(second.code, 0, second.stderr);
  assert.ok(h.alive(fresh));
  assert.equal(h.clientWindows().filter((w) => w.viewable && w.width === 380).length, 1);
});
