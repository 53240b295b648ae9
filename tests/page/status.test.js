'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { openPage, closeAll } = require('./harness');

test.after(closeAll);

const OFFLINE_SUB = "We'll sync again once you're back online";

// One page in the control panel serves every drawing: each drawing replaces
// the whole status display, which is itself part of what is tested.
let ui;
test.before(async () => {
  // The page lives until closeAll shuts the browser.
  ui = await openPage({ after: () => {} }, {
    answers: { check_existing_session: { value: 'ada@example.com' }, get_sync_status: { hold: true } },
    settings: { folder_confirmed: true },
  });
  await ui.waitView('panel-view');
  await ui.waitHeld('get_sync_status');
});

function display() {
  return ui.page.evaluate(() => ({
    dot: document.getElementById('status-dot').className,
    line: document.getElementById('status-text').textContent,
    sub: document.getElementById('status-sub').textContent,
    rows: [...document.getElementById('activity-list').children].map((e) => [e.className, e.textContent]),
    pause: getComputedStyle(document.getElementById('btn-pause')).display !== 'none',
    resume: getComputedStyle(document.getElementById('btn-resume')).display !== 'none',
  }));
}

test('before the first drawing: grey dot, "Connecting…", no second line, the empty row, Pause', async () => {
  assert.deepEqual(await display(), {
    dot: 'status-dot offline',
    line: 'Connecting…',
    sub: '',
    rows: [['empty', 'No recent activity yet']],
    pause: true,
    resume: false,
  });
  assert.equal(await ui.shown('update-banner'), false);
});

test('each status word with a message equal to its status line', async () => {
  const rows = [
    ['offline', 'status-dot offline', 'Offline', OFFLINE_SUB],
    ['connecting', 'status-dot syncing', 'Connecting…', ''],
    ['syncing', 'status-dot syncing', 'Syncing…', ''],
    ['synced', 'status-dot synced', 'Synced', ''],
    ['paused', 'status-dot paused', 'Sync Paused', 'Resume any time'],
    ['error', 'status-dot error', 'Sync Error', 'Retrying automatically'],
    // Not one of the six words, or none: drawn as offline.
    ['exploded', 'status-dot offline', 'Offline', OFFLINE_SUB],
    ['constructor', 'status-dot offline', 'Offline', OFFLINE_SUB],
    ['Synced', 'status-dot offline', 'Offline', OFFLINE_SUB],
    [null, 'status-dot offline', 'Offline', OFFLINE_SUB],
    [undefined, 'status-dot offline', 'Offline', OFFLINE_SUB],
  ];
  for (const [status, dot, line, sub] of rows) {
    await ui.emit({ status, last_message: line, last_sync_at: null, recent_activity: [] });
    const d = await display();
    assert.deepEqual([d.dot, d.line, d.sub], [dot, line, sub], `status ${status}`);
  }
});

test('the states the engine reports', async () => {
  const rows = [
    ['offline', 'Not connected', 'status-dot offline', 'Offline', 'Not connected'],
    ['syncing', 'Syncing...', 'status-dot syncing', 'Syncing…', 'Syncing...'],
    ['synced', 'Synced', 'status-dot synced', 'Synced', ''],
    ['paused', 'Sync paused', 'status-dot paused', 'Sync Paused', 'Sync paused'],
    ['connecting', 'Setting up your folder…', 'status-dot syncing', 'Connecting…', 'Setting up your folder…'],
    ['offline', 'Offline — will retry', 'status-dot offline', 'Offline', 'Offline — will retry'],
    ['error', 'Sync error — retrying', 'status-dot error', 'Sync Error', 'Sync error — retrying'],
    ['exploded', 'something odd', 'status-dot offline', 'Offline', 'something odd'],
    ['synced', null, 'status-dot synced', 'Synced', ''],
  ];
  for (const [status, message, dot, line, sub] of rows) {
    await ui.emit({ status, last_message: message, last_sync_at: 1767225600000, recent_activity: [] });
    const d = await display();
    assert.deepEqual([d.dot, d.line, d.sub], [dot, line, sub], `${status} / ${message}`);
  }
});

test('activity is listed newest first as received, each entry as plain text', async () => {
  const entries = [
    'Copied (new): report.pdf',
    '<img src=x onerror="window.__injected = true">',
    '<b>bold</b> & "quoted" \u00a0 it\'s',
  ];
  await ui.emit({ status: 'synced', last_message: 'Synced', last_sync_at: 1, recent_activity: entries });
  const d = await display();
  assert.deepEqual(d.rows, entries.map((e) => ['activity-item', e]));
  const made = await ui.page.evaluate(() => ({
    elements: document.querySelectorAll('#activity-list img, #activity-list b').length,
    injected: window.__injected === true,
  }));
  assert.deepEqual(made, { elements: 0, injected: false });

  // Rebuilt whole each time, with no limit of the page's own.
  const many = Array.from({ length: 60 }, (_, i) => `line ${i}`);
  await ui.emit({ status: 'synced', last_message: 'Synced', last_sync_at: 1, recent_activity: many });
  assert.deepEqual((await display()).rows.map((r) => r[1]), many);
});

test('no activity shows the one empty row', async () => {
  for (const recent of [[], null, undefined]) {
    await ui.emit({ status: 'synced', last_message: 'Synced', last_sync_at: 1, recent_activity: ['x'] });
    await ui.emit({ status: 'synced', last_message: 'Synced', last_sync_at: 1, recent_activity: recent });
    assert.deepEqual((await display()).rows, [['empty', 'No recent activity yet']], String(recent));
  }
});

test('a paused drawing shows Resume instead of Pause, and any other swaps them back', async () => {
  const steps = [
    ['paused', false, true],
    ['synced', true, false],
    ['paused', false, true],
    ['error', true, false],
    ['mystery', true, false],
  ];
  for (const [status, pause, resume] of steps) {
    await ui.emit({ status, last_message: '', last_sync_at: null, recent_activity: [] });
    const d = await display();
    assert.deepEqual([d.pause, d.resume], [pause, resume], status);
  }
});

test('escapeHtml writes text as the browser serialises a text node', async () => {
  const cases = [
    ['plain', 'plain'],
    ['a & b', 'a &amp; b'],
    ['<script>', '&lt;script&gt;'],
    ['\u00a0', '&nbsp;'],
    ['"quotes" and \'apostrophes\'', '"quotes" and \'apostrophes\''],
    ['&amp;', '&amp;amp;'],
  ];
  for (const [input, output] of cases) {
    assert.equal(await ui.page.evaluate((s) => escapeHtml(s), input), output);
  }
});
