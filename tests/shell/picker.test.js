'use strict';

// The folder picker in the real window: however often the page asks, one
// chooser is open, the next request brings it forward, every request gets the
// choice, and meanwhile every other command is answered at once.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const h = require('./harness');

// The client's windows from the top of the stack down, as xwininfo lists them.
function stackingOrder() {
  const ids = new Set(h.clientWindows().map((w) => Number(w.id)));
  return h.tool('xwininfo', ['-root', '-children']).split('\n')
    .map((line) => line.match(/^\s+(0x[0-9a-f]+) /))
    .filter(Boolean)
    .map((m) => Number(m[1]))
    .filter((id) => ids.has(id));
}

test('one folder picker at a time, brought forward, while the page goes on', async (t) => {
  const folder = h.programFolder();
  const session = await h.Session.start(folder.program, { log: path.join(folder.dir, 'program.log') });
  t.after(async () => {
    await session.stop();
    fs.rmSync(folder.dir, { recursive: true, force: true });
  });
  await session.waitBooted();
  const chosen = path.join(os.homedir(), 'Picked Folder');
  fs.mkdirSync(chosen, { recursive: true });

  // Four requests, as four clicks on "Choose a Different Folder…" make them.
  const pick = `window.__picked = window.__picked || [];
    window.__BRIDGE__.core.invoke('pick_sync_folder', {})
      .then((ok) => window.__picked.push({ ok }), (error) => window.__picked.push({ error }));`;
  const mainId = Number(session.window.id);
  const choosers = () => h.clientWindows().filter((w) => w.viewable && Number(w.id) !== mainId && w.width > 100);
  for (let k = 0; k < 4; k += 1) await session.execute(pick);
  const chooser = await h.until('the folder chooser', () => choosers()[0]);
  await h.sleep(1000);
  assert.equal(choosers().length, 1, 'one chooser for four requests');

  // Every other command is answered while the chooser waits for the user.
  const answers = await session.executeAsync(`
    const done = arguments[0];
    const within = (promise) => Promise.race([promise.then((ok) => ({ ok }), (error) => ({ error })),
      new Promise((resolve) => setTimeout(() => resolve('no answer within 3 s'), 3000))]);
    const invoke = window.__BRIDGE__.core.invoke;
    Promise.all(['get_sync_status', 'get_settings', 'pause_sync', 'resume_sync', 'logout']
      .map((cmd) => within(invoke(cmd, {})))).then(done);`);
  for (const answer of answers) assert.ok(answer.ok !== undefined, JSON.stringify(answers));

  // Put behind the window, a fifth request brings the open chooser forward.
  h.tool('xdotool', ['windowraise', String(mainId)]);
  await h.until('the window above the chooser', () => {
    const order = stackingOrder();
    return order.indexOf(mainId) < order.indexOf(Number(chooser.id));
  });
  await session.execute(pick);
  await h.until('the chooser above the window', () => {
    const order = stackingOrder();
    return order.indexOf(Number(chooser.id)) < order.indexOf(mainId);
  });
  assert.equal(choosers().length, 1);

  // The one choice answers all five requests.
  h.tool('xdotool', ['windowfocus', '--sync', chooser.id]);
  h.tool('xdotool', ['key', '--clearmodifiers', 'ctrl+l']);
  h.tool('xdotool', ['type', '--delay', '15', chosen], 20000);
  h.tool('xdotool', ['key', 'Return']);
  await h.until('the five answers', async () => (await session.execute('return window.__picked.length;')) === 5);
  assert.deepEqual(await session.execute('return window.__picked;'), Array(5).fill({ ok: chosen }));
  await h.until('the chooser to close', () => choosers().length === 0);
});
