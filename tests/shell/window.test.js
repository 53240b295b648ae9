'use strict';

// The program started as a user starts it: the window "main" as configured with
// the sign-in view drawn, closing that only hides it, a second start hands over
// and brings it back, and the start-up's own failures.

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const h = require('./harness');

const { dir, program } = h.programFolder();
after(() => fs.rmSync(dir, { recursive: true, force: true }));
const log = path.join(dir, 'program.log');
const explained = (err) => {
  err.message += '\n--- program output:\n' + (fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '(none)');
  return err;
};

test('the window, its close request and a second start', async (t) => {
  const child = h.startProgram(program, { log });
  t.after(() => h.stopPid(child.pid));
  try {
    const main = await h.waitMainWindow();
    assert.equal(h.windowTitle(main.id), h.TITLE);
    assert.match(h.tool('xprop', ['-id', main.id, 'WM_CLASS']), new RegExp(`= "${h.APP_ID}", "${h.APP_ID}"`));
    // Centred on the 1280 x 800 screen, and not resizable: its smallest and largest sizes are its size.
    assert.deepEqual([main.x, main.y, main.width, main.height], [450, 120, 380, 560]);
    assert.match(h.tool('xprop', ['-id', main.id, 'WM_NORMAL_HINTS']), /minimum size: 380 by 560[\s\S]*maximum size: 380 by 560/);
    assert.equal(h.windowPid(main.id), child.pid);

    // The sign-in view is drawn once the page has booted: its white "Sign In"
    // button on the dark green card. Kept as a test artefact.
    const white = ([r, g, b]) => r > 240 && g > 240 && b > 240;
    const darkGreen = ([r, g, b]) => g > r && g > b && g < 120;
    let seen;
    await h.until('the sign-in view to be drawn', () => {
      const shot = h.screenshot(main.id, 'sign-in');
      seen = { button: h.pixel(shot, 100, 442), background: h.pixel(shot, 20, 40) };
      return white(seen.button) && darkGreen(seen.background);
    }, 15000).catch((err) => {
      err.message += ` (last seen: ${JSON.stringify(seen)})`;
      throw err;
    });

    // A close request hides the window; the program keeps running.
    h.requestClose(main.id);
    await h.until('the window to hide', () => !h.windowInfo(main.id).viewable);
    await h.sleep(300);
    assert.ok(h.alive(child.pid), 'the program still runs');

    // A second start hands over and ends with 0; the running window comes back.
    const second = h.runProgram(program);
    assert.equal(second.code, 0, second.stderr);
    await h.until('the window to show again', () => h.windowInfo(main.id).viewable);
    const mains = h.clientWindows().filter((w) => w.width === 380 && w.height === 560);
    assert.equal(mains.length, 1, 'the second start made no window of its own');
    assert.ok(h.alive(child.pid));
  } catch (err) {
    throw explained(err);
  }
});

test('without a session bus it runs unguarded and says so once', async (t) => {
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: 'unix:path=' + path.join(dir, 'no-bus') };
  const noBusLog = path.join(dir, 'no-bus.log');
  const child = h.startProgram(program, { env, log: noBusLog });
  t.after(() => h.stopPid(child.pid));
  await h.until('a window of the unguarded program', () =>
    h.clientWindows().find((w) => w.viewable && w.width === 380 && h.windowPid(w.id) === child.pid), 20000);
  const said = fs.readFileSync(noBusLog, 'utf8').split('\n').filter((line) => line.includes('single-instance guard'));
  assert.equal(said.length, 1, fs.readFileSync(noBusLog, 'utf8'));
  assert.match(said[0], /^QVX Velmora Cloud: no session bus \(.*\): running without the single-instance guard$/);
});

test('without a display the start-up stops with 101 and the shell error', () => {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const result = h.runProgram(program, { env });
  assert.equal(result.code, 101);
  assert.equal(result.stderr, 'error while running QVX Velmora Cloud: cannot open the display\n');
});
