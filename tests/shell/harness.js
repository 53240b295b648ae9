'use strict';

// Shared by the desktop program's tests: the real program from build/, the X
// display it runs on (xdotool, xwininfo, xprop, ImageMagick) and WebKit's
// WebDriver, which drives the program's own window in a test build. Every wait
// has a bound.

const childProcess = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const { ROOT, programWithRclone, stopChild } = require('../../tools/local_service/stack');

const BUILD = path.join(ROOT, 'build');
const PROGRAM = path.join(BUILD, 'qvx_velmora_cloud');
const X_CLOSE = path.join(BUILD, 'qvx_x_close');
const ARTIFACTS = path.join(ROOT, 'test-artifacts', 'shell');
const APP_ID = 'com.qvxvelmora.cloud';
const TITLE = 'QVX Velmora Cloud';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, fn, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await sleep(50);
  }
}

function tool(program, args, timeoutMs = 10000) {
  return childProcess.execFileSync(program, args, { encoding: 'utf8', timeout: timeoutMs, stdio: ['ignore', 'pipe', 'pipe'] });
}

// --- The X display ------------------------------------------------------------

// Top-level windows of the client, with their geometry and state.
function clientWindows() {
  let ids = [];
  try {
    ids = tool('xdotool', ['search', '--class', APP_ID]).split('\n').filter(Boolean);
  } catch (_) {
    return []; // none found
  }
  return ids.map(windowInfo).filter(Boolean);
}

function windowInfo(id) {
  let text;
  try {
    text = tool('xwininfo', ['-id', id]);
  } catch (_) {
    return null; // gone meanwhile
  }
  const field = (name) => Number(text.match(new RegExp(name + ':\\s+(-?\\d+)'))[1]);
  return {
    id,
    x: field('Absolute upper-left X'),
    y: field('Absolute upper-left Y'),
    width: field('Width'),
    height: field('Height'),
    viewable: /Map State: IsViewable/.test(text),
  };
}

function windowProperty(id, name) {
  try {
    return tool('xprop', ['-id', id, name]);
  } catch (_) {
    return '';
  }
}

// The title as the window manager reads it (UTF-8).
function windowTitle(id) {
  const match = windowProperty(id, '_NET_WM_NAME').match(/= "(.*)"$/m);
  return match ? JSON.parse('"' + match[1] + '"') : null;
}

function windowPid(id) {
  const match = windowProperty(id, '_NET_WM_PID').match(/= (\d+)/);
  return match ? Number(match[1]) : null;
}

// The window "main" is the client's window of the configured size; the others
// are GTK's own (the hidden leader) or dialogs.
function mainWindow() {
  return clientWindows().find((w) => w.width === 380 && w.height === 560) ?? null;
}

function waitMainWindow(timeoutMs = 20000) {
  return until('the window "main"', () => {
    const w = mainWindow();
    return w && w.viewable ? w : null;
  }, timeoutMs);
}

// Asks a window to close as a window manager does.
function requestClose(id) {
  tool(X_CLOSE, [id]);
}

function screenshot(id, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, name + '.png');
  tool('import', ['-window', id, file], 20000);
  return file;
}

// The colour at (x, y) of an image, as [r, g, b].
function pixel(file, x, y) {
  const text = tool('convert', [file, '-format', `%[fx:int(255*p{${x},${y}}.r)],%[fx:int(255*p{${x},${y}}.g)],%[fx:int(255*p{${x},${y}}.b)]`, 'info:']);
  return text.trim().split(',').map(Number);
}

// --- The program ---------------------------------------------------------------

// A private folder with the program (the build's, unless another is given) and
// the real rclone beside it.
function programFolder(program = PROGRAM) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qvx-shell-'));
  return { dir, program: programWithRclone(dir, program) };
}

// Starts the program directly (not through WebDriver); its output goes to `log`.
function startProgram(program, { env = process.env, log } = {}) {
  const out = log ? fs.openSync(log, 'a') : 'ignore';
  const child = childProcess.spawn(program, [], { env, stdio: ['ignore', out, out] });
  child.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return child;
}

// Runs the program to its end and answers its exit code and output.
function runProgram(program, { env = process.env, timeoutMs = 15000 } = {}) {
  const result = childProcess.spawnSync(program, [], { env, encoding: 'utf8', timeout: timeoutMs });
  return { code: result.status, signal: result.signal, stdout: result.stdout, stderr: result.stderr };
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (_) {
    return false;
  }
}

// A process may end on its own between the look and the signal.
function signal(pid, name) {
  try {
    process.kill(pid, name);
  } catch (err) {
    if (err.code !== 'ESRCH') throw err;
  }
}

async function stopPid(pid, timeoutMs = 10000) {
  if (!pid || !alive(pid)) return;
  signal(pid, 'SIGTERM');
  const deadline = Date.now() + timeoutMs;
  while (alive(pid) && Date.now() < deadline) await sleep(50);
  if (alive(pid)) signal(pid, 'SIGKILL');
}

// --- WebKit's WebDriver ----------------------------------------------------------

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// One WebDriver session on the program's window. The driver starts the program
// with the environment given here.
class Session {
  static async start(program, { env = process.env, log } = {}) {
    const port = await freePort();
    const out = log ? fs.openSync(log, 'a') : 'ignore';
    const driver = childProcess.spawn('/usr/bin/WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', out, out] });
    driver.exited = new Promise((resolve) => driver.once('exit', (code, signal) => resolve({ code, signal })));
    const session = new Session(driver, `http://127.0.0.1:${port}`);
    try {
      await until('WebKitWebDriver', async () => {
        try {
          const status = await session.call('GET', '/status', undefined, 1000);
          return status.ready;
        } catch (_) {
          return false;
        }
      });
      const created = await session.call('POST', '/session', {
        capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: program, args: [] } } },
      }, 30000);
      session.id = created.sessionId;
      session.window = await waitMainWindow();
      session.pid = windowPid(session.window.id);
      await session.call('POST', `/session/${session.id}/timeouts`, { script: 30000, pageLoad: 20000 });
    } catch (err) {
      await session.stop();
      throw err;
    }
    return session;
  }

  constructor(driver, base) {
    this.driver = driver;
    this.base = base;
  }

  // A session the program refuses would hang: every call has a client-side limit.
  async call(method, route, body, timeoutMs = 40000) {
    const response = await fetch(this.base + route, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(timeoutMs),
    });
    const answer = await response.json();
    if (!response.ok) {
      const err = new Error(`${method} ${route}: ${answer.value.error}: ${answer.value.message}`);
      err.webdriver = answer.value.error;
      throw err;
    }
    return answer.value;
  }

  execute(script, ...args) {
    return this.call('POST', `/session/${this.id}/execute/sync`, { script, args });
  }

  // `script` ends by calling its last argument with the result.
  executeAsync(script, ...args) {
    return this.call('POST', `/session/${this.id}/execute/async`, { script, args });
  }

  // Calls the page's bridge: {ok: value} or {error: text}.
  invoke(cmd, args = {}) {
    return this.executeAsync(
      'const [cmd, args, done] = arguments;' +
        'window.__BRIDGE__.core.invoke(cmd, args).then((ok) => done({ ok }), (error) => done({ error }));',
      cmd, args);
  }

  async element(css) {
    const found = await this.call('POST', `/session/${this.id}/element`, { using: 'css selector', value: css });
    return Object.values(found)[0];
  }

  async click(css) {
    await this.call('POST', `/session/${this.id}/element/${await this.element(css)}/click`, {});
  }

  async type(css, text) {
    const id = await this.element(css);
    await this.call('POST', `/session/${this.id}/element/${id}/clear`, {});
    await this.call('POST', `/session/${this.id}/element/${id}/value`, { text });
  }

  text(id) {
    return this.execute('return document.getElementById(arguments[0]).textContent;', id);
  }

  visible(id) {
    return this.execute('return getComputedStyle(document.getElementById(arguments[0])).display !== "none";', id);
  }

  // The page's start-up calls are done: the sign-in button is no longer busy.
  waitBooted(timeoutMs = 30000) {
    return until('the page to boot', () =>
      this.execute('const b = document.getElementById("login-btn"); return !!b && !b.disabled;'), timeoutMs);
  }

  waitVisible(id, timeoutMs = 10000) {
    return until(`#${id} to show`, () => this.visible(id), timeoutMs);
  }

  async stop() {
    if (this.id) await this.call('DELETE', `/session/${this.id}`, undefined, 10000).catch(() => {});
    this.id = null;
    await stopPid(this.pid);
    await stopChild(this.driver);
  }
}

module.exports = {
  ROOT, ARTIFACTS, APP_ID, TITLE, sleep, until, tool,
  clientWindows, windowInfo, windowTitle, windowPid, mainWindow, waitMainWindow, requestClose, screenshot, pixel,
  programFolder, startProgram, runProgram, alive, stopPid, Session,
};
