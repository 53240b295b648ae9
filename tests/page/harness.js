'use strict';

// Shared set-up for the page tests: the ui/ files served from 127.0.0.1,
// Debian's Chromium driven by playwright-core, and a scripted bridge that
// records every call and answers as each test says.

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { chromium } = require('playwright-core');

const ROOT = path.resolve(__dirname, '..', '..');
const UI = path.join(ROOT, 'ui');
// The page's fonts are built into the client as "/fonts/<file>" from these
// npm packages (cmake/built_in.cmake); the server here serves them the same way.
const FONT_FOLDERS = ['cormorant-garamond', 'dm-sans'].map((name) =>
  path.join(ROOT, 'node_modules', '@fontsource', name, 'files'));
const ARTIFACTS = path.join(ROOT, 'test-artifacts', 'page');

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.txt': 'text/plain; charset=utf-8',
  '.woff2': 'font/woff2',
};

function pageFile(name) {
  if (name.startsWith('fonts/')) {
    const font = name.slice('fonts/'.length);
    if (font.includes('/')) return null;
    return FONT_FOLDERS.map((dir) => path.join(dir, font)).find((file) => fs.existsSync(file)) ?? null;
  }
  const file = path.join(UI, name || 'index.html');
  return file.startsWith(UI + path.sep) && fs.existsSync(file) ? file : null;
}

function startServer() {
  const server = http.createServer((req, res) => {
    const name = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '');
    const file = pageFile(name);
    if (!file) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream' });
    res.end(fs.readFileSync(file));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

const SETTINGS = {
  remembered_username: null,
  sync_folder: '/home/ada/QVX Velmora Cloud',
  remote_subpath: 'QVX-CLOUD-TEST',
  paused: false,
  autostart_enabled: true,
  folder_confirmed: false,
};

const START = Date.UTC(2026, 0, 1);

const IDLE_STATE = { status: 'offline', last_message: 'Not connected', last_sync_at: null, recent_activity: [] };

// What a healthy native side answers when a test says nothing else.
const DEFAULT_ANSWERS = {
  check_existing_session: { value: null },
  login: { value: { ok: true, error: null, username: 'ada@example.com' } },
  remember_user: { value: null },
  get_settings: { value: SETTINGS },
  pick_sync_folder: { value: null },
  choose_sync_folder: { value: null },
  get_storage_credential: { value: { user: 'dav-user', pass: 'dav-pass' } },
  start_sync: { value: null },
  get_sync_status: { value: IDLE_STATE },
  pause_sync: { value: null },
  resume_sync: { value: null },
  open_sync_folder: { value: null },
  open_web_app: { value: null },
  logout: { value: null },
  'event.listen': { value: null },
  'updater.check': { value: null },
  'offer.downloadAndInstall': { value: null },
  'process.relaunch': { value: null },
};

// Runs in the page before app.js. An answer is { value }, { error } (a
// rejection with that text), { hold: true } (pending until the test releases
// it) or a list of those used in turn, the last one repeating.
function installBridge(config) {
  const answers = config.answers;
  const used = {};
  const test = {
    calls: [],
    alerts: [],
    handlers: {},
    held: [],
    emit(name, payload) {
      for (const h of test.handlers[name] || []) h({ event: name, payload });
    },
    release(cmd, plan) {
      const i = test.held.findIndex((h) => h.cmd === cmd);
      if (i < 0) throw new Error('nothing held for ' + cmd);
      const [h] = test.held.splice(i, 1);
      settle(plan, h.resolve, h.reject);
    },
    setAnswer(cmd, plan) {
      answers[cmd] = plan;
      used[cmd] = 0;
    },
    makeUpdater,
  };

  function settle(plan, resolve, reject) {
    if ('error' in plan) reject(plan.error);
    else resolve(plan.value === undefined ? null : plan.value);
  }

  function answer(cmd, args, wrap) {
    test.calls.push({ cmd, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
    let plan = answers[cmd] || { value: null };
    if (Array.isArray(plan)) {
      const n = used[cmd] || 0;
      used[cmd] = n + 1;
      plan = plan[Math.min(n, plan.length - 1)];
    }
    return new Promise((resolve, reject) => {
      const done = (v) => resolve(wrap ? wrap(v) : v);
      if (plan.hold) test.held.push({ cmd, resolve: done, reject });
      else settle(plan, done, reject);
    });
  }

  function makeUpdater() {
    return {
      check: () =>
        answer('updater.check', undefined, (offer) =>
          offer && {
            version: offer.version,
            currentVersion: offer.currentVersion,
            downloadAndInstall: () => answer('offer.downloadAndInstall', { version: offer.version }),
          }),
    };
  }

  window.__test = test;
  window.alert = (text) => {
    test.alerts.push(String(text));
  };
  window.__BRIDGE__ = {
    core: { invoke: (cmd, args) => answer(cmd, args) },
    event: {
      listen: (name, handler) => {
        if (config.listenThrows) throw new Error('listen is broken');
        return answer('event.listen', { name }, () => {
          (test.handlers[name] = test.handlers[name] || []).push(handler);
          return () => {};
        });
      },
    },
    process: { relaunch: () => answer('process.relaunch') },
    dialog: { message: (text) => answer('dialog.message', { text }) },
  };
  if (!config.noUpdater) window.__BRIDGE__.updater = makeUpdater();
}

let browserPromise = null;
let serverPromise = null;

function browser() {
  browserPromise ??= chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
  });
  return browserPromise;
}

function server() {
  serverPromise ??= startServer();
  return serverPromise;
}

async function closeAll() {
  if (browserPromise) await (await browserPromise).close();
  if (serverPromise) (await serverPromise).close();
  browserPromise = serverPromise = null;
}

async function until(page, fn, arg, what) {
  const deadline = Date.now() + 10000;
  for (;;) {
    if (await page.evaluate(fn, arg)) return;
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + (what || fn.toString()));
    await new Promise((r) => setTimeout(r, 10));
  }
}

// Opens the page with the scripted bridge. `answers` overrides the defaults;
// `settings` is merged into the default get_settings answer.
async function openPage(t, options = {}) {
  const { answers = {}, settings, wait = 'ready', ...flags } = options;
  const b = await browser();
  const srv = await server();
  const base = `http://127.0.0.1:${srv.address().port}/`;

  const context = await b.newContext({ viewport: { width: 380, height: 560 } });
  // Hermetic: nothing off this machine is reached; whatever the page asks of
  // any other place is refused and kept in `outside`.
  const outside = [];
  await context.route((url) => !url.href.startsWith(base), (route) => {
    outside.push(route.request().url());
    return route.abort();
  });
  const page = await context.newPage();
  t.after(() => context.close());
  const requested = [];
  page.on('request', (request) => requested.push(request.url()));

  const consoleLines = [];
  const pageErrors = [];
  // Only what the page's own script writes.
  page.on('console', (m) => {
    if (m.location().url.endsWith('/app.js')) consoleLines.push({ type: m.type(), text: m.text() });
  });
  page.on('pageerror', (e) => pageErrors.push(e.message));

  const merged = { ...DEFAULT_ANSWERS, ...answers };
  if (settings && !answers.get_settings) merged.get_settings = { value: { ...SETTINGS, ...settings } };
  // Time stands still unless a test moves it, so timer counts are exact.
  await page.clock.install({ time: START });
  await page.clock.pauseAt(START + 1000);
  await page.addInitScript(installBridge, { answers: merged, ...flags });
  await page.goto(base + 'index.html');

  const ui = makeUi(page, consoleLines, pageErrors);
  ui.outside = outside;
  ui.requested = requested;
  if (wait === 'ready') await ui.waitBootDone();
  return ui;
}

function makeUi(page, consoleLines, pageErrors) {
  const ui = {
    page,
    consoleLines,
    pageErrors,
    calls: () => page.evaluate(() => window.__test.calls),
    async commands() {
      return (await ui.calls()).map((c) => c.cmd);
    },
    async callsOf(cmd) {
      return (await ui.calls()).filter((c) => c.cmd === cmd);
    },
    async count(cmd) {
      return (await ui.callsOf(cmd)).length;
    },
    waitCount: (cmd, n) =>
      until(page, ([c, k]) => window.__test.calls.filter((x) => x.cmd === c).length >= k, [cmd, n],
        `${n} call(s) of ${cmd}`),
    waitHeld: (cmd) =>
      until(page, (c) => window.__test.held.some((h) => h.cmd === c), cmd, `a held ${cmd}`),
    release: (cmd, plan) => page.evaluate(([c, s]) => window.__test.release(c, s), [cmd, plan]),
    setAnswer: (cmd, plan) => page.evaluate(([c, s]) => window.__test.setAnswer(c, s), [cmd, plan]),
    emit: (payload) => page.evaluate((p) => window.__test.emit('sync-status-changed', p), payload),
    async waitConsole(prefix) {
      const deadline = Date.now() + 10000;
      while (!consoleLines.some((l) => l.text.startsWith(prefix))) {
        if (Date.now() > deadline) throw new Error('timed out waiting for console line ' + prefix);
        await new Promise((r) => setTimeout(r, 10));
      }
    },
    alerts: () => page.evaluate(() => window.__test.alerts),
    waitAlerts: (n) => until(page, (k) => window.__test.alerts.length >= k, n, `${n} alert(s)`),
    text: (id) => page.evaluate((i) => document.getElementById(i).textContent, id),
    shown: (id) => page.evaluate((i) => getComputedStyle(document.getElementById(i)).display !== 'none', id),
    visibleViews: () =>
      page.evaluate(() =>
        ['login-view', 'setup-view', 'panel-view'].filter(
          (v) => getComputedStyle(document.getElementById(v)).display !== 'none')),
    waitView: (view) =>
      until(page, (v) => getComputedStyle(document.getElementById(v)).display !== 'none', view, view),
    waitText: (id, text) =>
      until(page, ([i, s]) => document.getElementById(i).textContent === s, [id, text], `${id} = ${text}`),
    button: (id) =>
      page.evaluate((i) => {
        const b = document.getElementById(i);
        return { disabled: b.disabled, text: b.textContent, spinner: !!b.querySelector('.spinner') };
      }, id),
    async waitBootDone() {
      await ui.waitCount('check_existing_session', 1);
      await until(page, () => !document.getElementById('login-btn').disabled, undefined, 'boot to finish');
    },
    async signIn(email, password) {
      await page.fill('#email', email);
      await page.fill('#password', password);
      await page.click('#login-btn');
    },
    screenshot: async (name) => {
      fs.mkdirSync(ARTIFACTS, { recursive: true });
      await page.screenshot({ path: path.join(ARTIFACTS, name + '.png') });
    },
  };
  return ui;
}

module.exports = { openPage, closeAll, until, ROOT, UI, ARTIFACTS, SETTINGS, IDLE_STATE, CHROMIUM_ARGS };
