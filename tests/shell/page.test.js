'use strict';

// The page in the real window, driven through WebKit's WebDriver: the injected
// bridge, the routing of every kind of call, events, non-ASCII text both ways,
// the alert as a native message box, and the origin lock.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

const h = require('./harness');

const NON_ASCII = 'José é 日本 🎉';
let folder;
let session;

before(async () => {
  folder = h.programFolder();
  session = await h.Session.start(folder.program, { log: path.join(folder.dir, 'program.log') });
  // The page has booted: the sign-in waits for the session check to answer.
  await session.waitBooted();
});
after(async () => {
  await session?.stop();
  fs.rmSync(folder.dir, { recursive: true, force: true });
});

test('the bridge is injected before the page and in order', async () => {
  assert.deepEqual(await session.execute('return Object.keys(window.__BRIDGE__);'),
    ['core', 'event', 'autostart', 'dialog', 'opener', 'process', 'shell', 'updater']);
  assert.equal(await session.execute('return location.href;'), 'qvx-app://main/index.html');
  assert.equal(await session.text('login-view') !== null, true);
  assert.equal(await session.visible('login-view'), true);
});

test('every kind of call reaches its place or gets its refusal', async () => {
  const ACL = (name) => ({ error: `Command ${name} not allowed by ACL` });
  const cases = [
    // The program's own commands go to the dispatcher, outside the rules.
    ['get_sync_status', {}, { ok: { status: 'offline', last_message: 'Not connected', last_sync_at: null, recent_activity: [] } }],
    ['LOGIN', {}, { error: 'Unknown command: LOGIN' }],
    ['start_sync', { webdavUser: 'u' }, { error: 'Command start_sync needs the argument webdavPass, which is missing' }],
    // Granted service commands reach their service.
    ['plugin:app|name', {}, { ok: 'QVX Velmora Cloud' }],
    ['plugin:app|identifier', {}, { ok: 'com.qvxvelmora.cloud' }],
    ['plugin:window|title', {}, { ok: 'QVX Velmora Cloud' }],
    ['plugin:window|is_visible', {}, { ok: true }],
    ['plugin:window|is_resizable', {}, { ok: false }],
    ['plugin:window|inner_size', {}, { ok: { width: 380, height: 560 } }],
    ['plugin:webview|get_all_webviews', {}, { ok: [{ label: 'main', windowLabel: 'main' }] }],
    ['plugin:path|join', { paths: ['/tmp', NON_ASCII] }, { ok: '/tmp/' + NON_ASCII }],
    ['plugin:opener|open_url', { url: 'file:///etc/passwd' }, { error: 'Not allowed to open url file:///etc/passwd' }],
    ['plugin:shell|open', { path: 'file:///etc/passwd' }, { error: 'Not allowed to open path file:///etc/passwd' }],
    // The updater asks the built-in service, which this test has none of.
    ['plugin:updater|check', {}, { error: 'error sending request for url (https://cloud.qvx-velmora.example/download/updater/latest.json)' }],
    ['plugin:updater|install', { rid: 9 }, { error: 'There is no update offer with the id 9' }],
    // Refused by the rules.
    ['plugin:shell|execute', {}, ACL('plugin:shell|execute')],
    ['plugin:opener|open_path', {}, ACL('plugin:opener|open_path')],
    ['plugin:window|hide', {}, ACL('plugin:window|hide')],
    ['plugin:dialog|confirm', { message: 'x' }, ACL('plugin:dialog|confirm')],
    ['plugin:nowhere|thing', {}, ACL('plugin:nowhere|thing')],
    // Granted, but no service of this client provides them.
    ['plugin:tray|new', {}, { error: 'QVX Velmora Cloud does not provide plugin:tray|new' }],
    ['plugin:menu|new', {}, { error: 'QVX Velmora Cloud does not provide plugin:menu|new' }],
  ];
  for (const [cmd, args, expected] of cases) {
    assert.deepEqual(await session.invoke(cmd, args), expected, cmd);
  }
});

// Every service command the program provides, with arguments that are not an
// object, with its keys of the wrong type, and with none at all: each answers
// (an error wherever the arguments are wrong), and the program goes on. A null
// in the third column means the command takes no keys; `false` in the fourth
// leaves out the call without arguments, which would do what it is for here
// (open a chooser, end or restart the program).
const SERVICE_COMMANDS = [
  ['plugin:app|name', null], ['plugin:app|identifier', null], ['plugin:app|version', null],
  ['plugin:app|shell_version', null], ['plugin:app|bundle_type', null], ['plugin:app|supports_multiple_windows', null],
  ['plugin:app|register_listener', null], ['plugin:app|remove_listener', null],
  ['plugin:path|basename', { path: 5 }], ['plugin:path|dirname', { path: [] }], ['plugin:path|extname', { path: {} }],
  ['plugin:path|is_absolute', { path: null }], ['plugin:path|normalize', { path: true }],
  ['plugin:path|join', { paths: [1] }], ['plugin:path|resolve', { paths: 'a' }],
  ['plugin:path|resolve_directory', { directory: 5 }],
  ['plugin:autostart|is_enabled', null], ['plugin:autostart|enable', null], ['plugin:autostart|disable', null],
  ['plugin:updater|check', null], ['plugin:updater|download', { rid: 'one' }], ['plugin:updater|install', { rid: -1 }],
  ['plugin:updater|download_and_install', { rid: 1.5 }],
  ['plugin:event|listen', { event: 5, handler: 'h' }], ['plugin:event|unlisten', { event: 'e', eventId: 'x' }],
  ['plugin:event|emit', { event: 5 }], ['plugin:event|emit_to', { event: [] }],
  ['plugin:dialog|message', { message: 5 }],
  ['plugin:dialog|open', { options: { title: 5 } }, false], ['plugin:dialog|save', { options: { multiple: 'yes' } }, false],
  ['plugin:opener|open_url', { url: 5 }], ['plugin:opener|reveal_item_in_dir', { path: 5 }],
  ['plugin:shell|open', { path: 5 }],
  ['plugin:process|exit', { code: 'now' }, false], ['plugin:process|restart', null, false],
  ...['title', 'is_visible', 'is_focused', 'is_resizable', 'is_maximizable', 'is_minimizable', 'is_closable',
    'is_decorated', 'is_enabled', 'is_always_on_top', 'is_fullscreen', 'is_maximized', 'is_minimized', 'scale_factor',
    'inner_size', 'outer_size', 'inner_position', 'outer_position', 'current_monitor', 'primary_monitor',
    'available_monitors', 'cursor_position', 'theme', 'get_all_windows', 'internal_toggle_maximize', 'activity_name',
    'scene_identifier'].map((name) => [`plugin:window|${name}`, null]),
  ['plugin:window|monitor_from_point', { x: 'left', y: 1 }],
  ...['get_all_webviews', 'webview_position', 'webview_size', 'internal_toggle_devtools']
    .map((name) => [`plugin:webview|${name}`, null]),
];

test('every service command answers malformed arguments, and the program goes on', async () => {
  const calls = [];
  for (const [cmd, wrongTyped, withoutArguments = true] of SERVICE_COMMANDS) {
    calls.push({ cmd, args: 5, error: true });
    if (wrongTyped) calls.push({ cmd, args: wrongTyped, error: true });
    if (withoutArguments) calls.push({ cmd, args: {}, error: wrongTyped !== null });
  }
  const answers = await session.executeAsync(`
    const [calls, done] = arguments;
    const within = (promise) => Promise.race([promise.then((ok) => ({ ok }), (error) => ({ error })),
      new Promise((resolve) => setTimeout(() => resolve({ unanswered: true }), 15000))]);
    Promise.all(calls.map((c) => within(window.__BRIDGE__.core.invoke(c.cmd, c.args)))).then(done);`, calls);
  calls.forEach((call, k) => {
    const answer = answers[k];
    const what = `${call.cmd} with ${JSON.stringify(call.args)}: ${JSON.stringify(answer)}`;
    assert.ok(!answer.unanswered, what);
    if (call.error) assert.equal(typeof answer.error, 'string', what);
  });
  // The two that ended the program: a failing service is an answer like any other.
  assert.deepEqual(answers[calls.findIndex((c) => c.cmd === 'plugin:window|monitor_from_point' && c.args === 5)],
    { error: 'Command plugin:window|monitor_from_point needs its arguments as an object' });
  assert.deepEqual(answers[calls.findIndex((c) => c.cmd === 'plugin:dialog|open' && c.args !== 5)],
    { error: 'Command plugin:dialog|open failed: [json.exception.type_error.302] type must be string, but is number' });
  assert.ok(h.alive(session.pid));
  assert.deepEqual(await session.invoke('plugin:app|name'), { ok: 'QVX Velmora Cloud' });
});

test('a frame of the page, even one of its own origin, does not reach the native side', async () => {
  const tried = await session.executeAsync(`
    const done = arguments[0];
    const frame = document.createElement('iframe');
    document.body.appendChild(frame);
    const inside = frame.contentWindow;
    const request = JSON.stringify({ id: 990001, cmd: 'remember_user', args: { username: 'from a frame' } });
    const tried = { origin: inside.location.href, sameOrigin: inside.document.defaultView === inside };
    try {
      inside.webkit.messageHandlers.qvx.postMessage(request);
      tried.channel = 'posted';
    } catch (_) {
      tried.channel = 'none';
    }
    inside.document.dispatchEvent(new inside.CustomEvent('qvx-bridge-request', { detail: request }));
    setTimeout(() => {
      frame.remove();
      done(tried);
    }, 1000);`);
  assert.equal(tried.origin, 'about:blank');
  const settings = (await session.invoke('get_settings')).ok;
  assert.notEqual(settings.remembered_username, 'from a frame', JSON.stringify(tried));
  // The top document itself goes on as before.
  assert.deepEqual(await session.invoke('plugin:app|name'), { ok: 'QVX Velmora Cloud' });
});

test('the fonts are the page\'s own files, and the page loads nothing from anywhere else', async () => {
  const seen = await session.executeAsync(`
    const done = arguments[0];
    const used = ['400 16px "Cormorant Garamond"', '500 16px "Cormorant Garamond"', '600 16px "Cormorant Garamond"',
      'italic 400 16px "Cormorant Garamond"', '300 16px "DM Sans"', '400 16px "DM Sans"', '500 16px "DM Sans"'];
    Promise.all(used.map((face) => document.fonts.load(face))).finally(() => done({
      faces: [...document.fonts].map((f) => [f.family, f.style, f.weight, f.status].join(' ')).sort(),
      resources: performance.getEntriesByType('resource').map((e) => e.name),
      links: [...document.querySelectorAll('link')].map((l) => l.href),
    }));`);
  assert.deepEqual(seen.faces, [
    'Cormorant Garamond italic 400 loaded', 'Cormorant Garamond normal 400 loaded',
    'Cormorant Garamond normal 500 loaded', 'Cormorant Garamond normal 600 loaded',
    'DM Sans normal 300 loaded', 'DM Sans normal 400 loaded', 'DM Sans normal 500 loaded',
  ]);
  for (const address of [...seen.resources, ...seen.links]) assert.match(address, /^qvx-app:\/\/main\//);
});

test('a request the bridge will not read is answered with why, and the bridge goes on', async () => {
  const answers = await session.executeAsync(`
    const done = arguments[0];
    let nested = {};
    for (let k = 0; k < 100; k += 1) nested = { nested };
    const settle = (p) => p.then((ok) => ({ ok }), (error) => ({ error }));
    const invoke = window.__BRIDGE__.core.invoke;
    Promise.all([
      settle(invoke('get_settings', nested)),
      settle(invoke('get_settings', { big: 'x'.repeat(1 << 20) })),
      settle(invoke('x'.repeat(300), {})),
    ]).then(done);`);
  assert.deepEqual(answers[0], { error: 'the request nests deeper than 64 levels' });
  assert.match(answers[1].error, /^the request is larger than/);
  assert.deepEqual(answers[2], { error: 'the command name is longer than 256 bytes' });
  assert.equal((await session.invoke('get_settings')).ok.remote_subpath, 'QVX-CLOUD-TEST');
});

test('events reach every listener as {event, payload}, until unlistened', async () => {
  const result = await session.executeAsync(`
    const [text, done] = arguments;
    const bridge = window.__BRIDGE__;
    const seen = { first: [], second: [] };
    (async () => {
      const stopFirst = await bridge.event.listen('qvx-test', (e) => seen.first.push(e));
      await bridge.event.listen('qvx-test', (e) => seen.second.push(e));
      await bridge.event.listen('other', (e) => seen.first.push(e));
      await bridge.event.emit('qvx-test', { text });
      await new Promise((r) => setTimeout(r, 300));
      await stopFirst();
      await bridge.event.emit('qvx-test', { text: 'again' });
      await new Promise((r) => setTimeout(r, 300));
      done(seen);
    })().catch((e) => done({ failed: String(e) }));`, NON_ASCII);
  assert.deepEqual(result, {
    first: [{ event: 'qvx-test', payload: { text: NON_ASCII } }],
    second: [{ event: 'qvx-test', payload: { text: NON_ASCII } }, { event: 'qvx-test', payload: { text: 'again' } }],
  });
});

test('non-ASCII names and paths survive both ways', async () => {
  assert.deepEqual(await session.invoke('remember_user', { username: NON_ASCII }), { ok: null });
  const folderPath = path.join(os.homedir(), 'Sync ' + NON_ASCII);
  assert.deepEqual(await session.invoke('choose_sync_folder', { path: folderPath }), { ok: null });
  const settings = (await session.invoke('get_settings')).ok;
  assert.equal(settings.remembered_username, NON_ASCII);
  assert.equal(settings.sync_folder, folderPath);
  // The native side got the very characters: the folder and the file carry them.
  assert.ok(fs.statSync(folderPath).isDirectory());
  const dataHome = process.env.XDG_DATA_HOME ?? path.join(os.homedir(), '.local', 'share');
  const onDisk = JSON.parse(fs.readFileSync(path.join(dataHome, 'QVXVelmoraCloud', 'settings.json'), 'utf8'));
  assert.equal(onDisk.remembered_username, NON_ASCII);
  assert.deepEqual(await session.invoke('logout'), { ok: null });
});

test('an alert opens a native message box and the page goes on', async (t) => {
  const before = new Set(h.clientWindows().map((w) => w.id));
  const started = Date.now();
  assert.equal(await session.execute('alert(arguments[0]); return "went on";', 'Could not set up that folder: ' + NON_ASCII),
    'went on');
  assert.ok(Date.now() - started < 2000, 'the alert did not wait for the box');
  const box = await h.until('the message box', () =>
    h.clientWindows().find((w) => !before.has(w.id) && w.viewable && w.width !== 380));
  t.after(() => {
    if (h.windowInfo(box.id)) h.requestClose(box.id);
  });
  assert.equal(h.windowTitle(box.id), h.TITLE);
  h.screenshot(box.id, 'alert');
  // The page answers calls while the box is open.
  assert.deepEqual(await session.invoke('plugin:app|version'), { ok: '0.1.6' });
  h.requestClose(box.id);
  await h.until('the message box to close', () => !h.windowInfo(box.id)?.viewable);
});

test('a remote address cannot be loaded in the window or reach the bridge', async (t) => {
  let requests = 0;
  const server = http.createServer((req, res) => {
    requests += 1;
    res.end('<script>window.webkit.messageHandlers.qvx.postMessage("{}")</script>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => server.close());
  const remote = `http://127.0.0.1:${server.address().port}/`;

  // Top level, by the page and by the driver; a frame; a new window.
  await session.execute('location.href = arguments[0];', remote);
  // The driver waits for a load that never comes; a short limit keeps that brief.
  await session.call('POST', `/session/${session.id}/timeouts`, { pageLoad: 1500 });
  await session.call('POST', `/session/${session.id}/url`, { url: remote }).catch(() => {});
  assert.equal(await session.execute(`
    const frame = document.createElement('iframe');
    frame.src = arguments[0];
    document.body.appendChild(frame);
    return window.open(arguments[0]);`, remote), null);
  await h.sleep(1000);

  assert.equal(requests, 0, 'nothing was asked of the remote address');
  assert.equal(await session.execute('return location.href;'), 'qvx-app://main/index.html');
  assert.equal(h.clientWindows().filter((w) => w.viewable && w.width === 380).length, 1);
  assert.deepEqual(await session.invoke('plugin:app|name'), { ok: 'QVX Velmora Cloud' });
});

test('a reload leaves no stale answers or listeners behind', async (t) => {
  const boxes = () => h.clientWindows().filter((w) => w.viewable && w.width !== 380).map((w) => w.id);
  t.after(() => {
    for (const id of boxes()) h.requestClose(id);
  });
  // A call of this page waits on a question box; the next page makes the same
  // calls in the same order, so its waiting call has the very same number.
  const ask = `window.__asked = 'pending';
    window.__BRIDGE__.core.invoke('plugin:dialog|message', { message: arguments[0], buttons: 'OkCancel' })
      .then((v) => { window.__asked = v; }, (e) => { window.__asked = 'failed: ' + e; });`;
  const reloadAndBoot = async () => {
    // The driver waits for the reload's navigation before it runs the next script.
    await session.execute('location.reload();');
    await session.waitBooted();
  };
  await reloadAndBoot();
  await session.execute(ask, 'first page');
  const first = await h.until('the first box', () => boxes()[0]);
  await session.execute(`window.__BRIDGE__.event.listen('qvx-reload', () => {});`);

  await reloadAndBoot();
  await session.execute(ask, 'second page');
  const second = await h.until('the second box', () => boxes().find((id) => id !== first));

  // The first page's answer finds no taker in the second.
  h.requestClose(first);
  await h.until('the first box to close', () => !boxes().includes(first));
  await h.sleep(300);
  assert.equal(await session.execute('return window.__asked;'), 'pending');

  // The second page's own answer arrives, and its one listener hears an event once.
  h.requestClose(second);
  await h.until('the second answer', async () => (await session.execute('return window.__asked;')) !== 'pending');
  assert.equal(await session.execute('return window.__asked;'), false);
  const heard = await session.executeAsync(`
    const done = arguments[0];
    const seen = [];
    window.__BRIDGE__.event.listen('qvx-reload', (e) => seen.push(e.payload))
      .then(() => window.__BRIDGE__.event.emit('qvx-reload', 1))
      .then(() => setTimeout(() => done(seen), 300));`);
  assert.deepEqual(heard, [1]);
});

test('a program opened for the user gets the user\'s environment, not the one the window\'s WebKit runs with', async (t) => {
  // The default handler of web addresses records the environment it was started with.
  const record = path.join(folder.dir, 'browser-env.txt');
  const browser = path.join(folder.dir, 'test-browser');
  fs.writeFileSync(browser, `#!/bin/sh\nenv > "${record}.part" && mv "${record}.part" "${record}"\n`, { mode: 0o755 });
  const applications = path.join(process.env.XDG_DATA_HOME, 'applications');
  fs.mkdirSync(applications, { recursive: true });
  fs.writeFileSync(path.join(applications, 'qvx-test-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${browser} %u\nMimeType=x-scheme-handler/https;\n`);
  const mimeapps = path.join(process.env.XDG_CONFIG_HOME, 'mimeapps.list');
  fs.writeFileSync(mimeapps, '[Default Applications]\nx-scheme-handler/https=qvx-test-browser.desktop\n');
  t.after(() => fs.rmSync(mimeapps, { force: true }));

  // The window's web process runs with the settings.
  const tree = [session.pid];
  for (let k = 0; k < tree.length; k += 1) {
    for (const task of fs.readdirSync(`/proc/${tree[k]}/task`)) {
      tree.push(...fs.readFileSync(`/proc/${tree[k]}/task/${task}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number));
    }
  }
  const web = tree.find((pid) => fs.readFileSync(`/proc/${pid}/comm`, 'utf8').startsWith('WebKitWebProces'));
  assert.ok(fs.readFileSync(`/proc/${web}/environ`, 'utf8').split('\0').includes('JSC_useJIT=false'));

  assert.deepEqual(await session.invoke('open_web_app'), { ok: null });
  const seen = await h.until('the browser to start', () => fs.existsSync(record) && fs.readFileSync(record, 'utf8'));
  const names = seen.split('\n').map((l) => l.split('=')[0]);
  for (const name of ['WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR', 'WEBKIT_DISABLE_DMABUF_RENDERER', 'JSC_useJIT']) {
    assert.ok(!names.includes(name), `${name} reached the browser`);
  }
  assert.ok(names.includes('HOME'), 'the rest of the environment is passed on');
});
