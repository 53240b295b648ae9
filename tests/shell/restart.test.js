'use strict';

// The page's relaunch: a fresh process of the same executable takes over as the
// running instance (the guard was released first) and this one ends; when the
// fresh process cannot start, this one stays the running instance.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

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

test('a relaunch that cannot start the new process keeps this one the running instance', async (t) => {
  const folder = h.programFolder();
  const another = h.programFolder();
  const session = await h.Session.start(folder.program, { log: path.join(folder.dir, 'program.log') });
  let stray = null;
  t.after(async () => {
    await session.stop();
    if (stray) await h.stopPid(stray.pid);
    fs.rmSync(folder.dir, { recursive: true, force: true });
    fs.rmSync(another.dir, { recursive: true, force: true });
  });
  await session.waitBooted();
  // The file the relaunch would start is gone, as after a failed update.
  fs.rmSync(folder.program);
  const answer = await session.executeAsync(
    'const done = arguments[0];' +
      'window.__BRIDGE__.process.relaunch().then(() => done({ ok: true }), (error) => done({ error }));');
  assert.match(answer.error ?? '', /No such file or directory/, JSON.stringify(answer));
  assert.ok(h.alive(session.pid), 'the program goes on');

  // The next start hands over to it instead of running beside it.
  stray = h.startProgram(another.program);
  const ended = await Promise.race([stray.exited, h.sleep(15000).then(() => null)]);
  assert.deepEqual(ended, { code: 0, signal: null }, 'the second start became a running instance of its own');
  assert.equal(h.clientWindows().filter((w) => w.viewable && w.width === 380).length, 1);
  assert.deepEqual(await session.invoke('plugin:app|name'), { ok: 'QVX Velmora Cloud' });
});
