'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { openPage, closeAll } = require('./harness');

test.after(closeAll);

const SYNCING = { status: 'syncing', last_message: 'Syncing...', last_sync_at: null, recent_activity: [] };
const PAUSED = { status: 'paused', last_message: 'Sync paused', last_sync_at: null, recent_activity: [] };
const SYNCED = { status: 'synced', last_message: 'Synced', last_sync_at: 1767225600000, recent_activity: ['Copied a.txt'] };

// Enters the control panel as a remembered user with a confirmed folder.
async function atPanel(t, answers = {}, flags = {}) {
  const ui = await openPage(t, {
    answers: { check_existing_session: { value: 'ada@example.com' }, ...answers },
    settings: { folder_confirmed: true },
    ...flags,
  });
  await ui.waitView('panel-view');
  await ui.waitCount('get_sync_status', 1);
  return ui;
}

test('without a storage credential the panel still runs, and nothing reports the missing start', async (t) => {
  const cases = [
    ['the credential is null', { value: null }],
    ['the credential cannot be read', { error: 'credential store locked' }],
  ];
  for (const [name, answer] of cases) {
    await t.test(name, async (t) => {
      const ui = await atPanel(t, { get_storage_credential: answer });
      await ui.waitCount('updater.check', 1);
      assert.deepEqual((await ui.commands()).slice(3), [
        'get_storage_credential', 'event.listen', 'get_sync_status', 'updater.check',
      ]);
      assert.deepEqual(ui.consoleLines.filter((l) => l.type === 'error'), []);
      assert.deepEqual(await ui.alerts(), []);
      assert.equal(await ui.text('status-text'), 'Offline');
      assert.equal(await ui.text('status-sub'), 'Not connected');
    });
  }
});

test('a failing start_sync is only written to the console; polling and the update check go on', async (t) => {
  const ui = await atPanel(t, { start_sync: { error: 'No sync folder configured' } });
  await ui.waitCount('updater.check', 1);
  assert.deepEqual(
    ui.consoleLines.filter((l) => l.type === 'error').map((l) => l.text),
    ['start_sync failed: No sync folder configured']);
  assert.deepEqual(await ui.alerts(), []);
  assert.equal(await ui.count('event.listen'), 1);
  await ui.page.clock.runFor(4000);
  await ui.waitCount('get_sync_status', 2);
});

test('the status is polled every 4,000 ms and the update checked every 21,600,000 ms', async (t) => {
  const ui = await atPanel(t);
  await ui.waitCount('updater.check', 1);
  const { clock } = ui.page;

  await clock.runFor(3999);
  assert.equal(await ui.count('get_sync_status'), 1);
  await clock.runFor(1);
  await ui.waitCount('get_sync_status', 2);
  await clock.runFor(8000);
  await ui.waitCount('get_sync_status', 4);

  await clock.fastForward(21600000 - 12000 - 1);
  assert.equal(await ui.count('updater.check'), 1);
  await clock.runFor(1);
  await ui.waitCount('updater.check', 2);
});

// The window's web view marks the page hidden while the window is (checked in
// the real window by tests/shell); here the page's visibility is set by hand.
function setPageHidden(ui, hidden) {
  return ui.page.evaluate((value) => {
    Object.defineProperty(document, 'hidden', { value, configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
}

test('a hidden page does not poll; shown again it draws the state at once and polls every 4,000 ms', async (t) => {
  const ui = await atPanel(t, { get_sync_status: [{ value: SYNCING }, { value: SYNCED }] });
  await ui.waitText('status-text', 'Syncing…');
  const { clock } = ui.page;

  await setPageHidden(ui, true);
  await clock.runFor(60000);
  assert.equal(await ui.count('get_sync_status'), 1);
  // Events still draw while hidden.
  await ui.emit(PAUSED);
  assert.equal(await ui.text('status-text'), 'Sync Paused');

  await setPageHidden(ui, false);
  await ui.waitCount('get_sync_status', 2);
  await ui.waitText('status-text', 'Synced');
  // A second "shown" starts no second poll.
  await setPageHidden(ui, false);
  await clock.runFor(3999);
  assert.equal(await ui.count('get_sync_status'), 2);
  await clock.runFor(1);
  await ui.waitCount('get_sync_status', 3);
  await clock.runFor(4000);
  await ui.waitCount('get_sync_status', 4);
  assert.equal(await ui.count('get_sync_status'), 4);
});

test('a poll or event that draws what the panel shows already leaves the page untouched', async (t) => {
  const ui = await atPanel(t, { get_sync_status: { value: SYNCED } });
  await ui.waitText('status-text', 'Synced');
  await ui.page.evaluate(() => {
    window.__mutations = 0;
    new MutationObserver((list) => {
      window.__mutations += list.length;
    }).observe(document.getElementById('panel-view'), { subtree: true, childList: true, attributes: true, characterData: true });
  });
  // Observers are told at the end of the task that changed the page, before the next evaluate.
  const mutations = () => ui.page.evaluate(() => window.__mutations);

  await ui.page.clock.runFor(4000);
  await ui.waitCount('get_sync_status', 2);
  await ui.emit(SYNCED);
  assert.equal(await mutations(), 0);

  // Any difference is drawn whole.
  await ui.emit({ ...SYNCED, recent_activity: ['Copied b.txt', 'Copied a.txt'] });
  assert.equal(await ui.text('activity-list'), 'Copied b.txtCopied a.txt');
  assert.ok(await mutations() > 0);
  await ui.emit(SYNCED);
  assert.equal(await ui.text('activity-list'), 'Copied a.txt');
});

test('polls and events are drawn in the order they arrive', async (t) => {
  const ui = await atPanel(t, { get_sync_status: [{ value: SYNCING }, { value: SYNCED }] });
  await ui.waitText('status-text', 'Syncing…');
  await ui.emit(PAUSED);
  assert.equal(await ui.text('status-text'), 'Sync Paused');
  await ui.page.clock.runFor(4000);
  await ui.waitText('status-text', 'Synced');
  assert.equal(await ui.text('activity-list'), 'Copied a.txt');
});

test('a failing poll keeps the last drawing', async (t) => {
  const ui = await atPanel(t, { get_sync_status: [{ value: SYNCED }, { error: 'gone' }] });
  await ui.waitText('status-text', 'Synced');
  await ui.page.clock.runFor(4000);
  await ui.waitCount('get_sync_status', 2);
  assert.equal(await ui.text('status-text'), 'Synced');
  assert.equal(await ui.text('activity-list'), 'Copied a.txt');
});

test('without the event subscription the poll alone keeps the panel current', async (t) => {
  const cases = [
    ['the subscription is refused', { answers: { 'event.listen': { error: 'Command plugin:event|listen not allowed by ACL' } } }],
    ['the subscription throws', { flags: { listenThrows: true } }],
  ];
  for (const [name, { answers = {}, flags = {} }] of cases) {
    await t.test(name, async (t) => {
      const ui = await atPanel(t, { ...answers, get_sync_status: [{ value: SYNCING }, { value: SYNCED }] }, flags);
      await ui.waitCount('updater.check', 1);
      await ui.page.clock.runFor(4000);
      await ui.waitText('status-text', 'Synced');
      assert.deepEqual(ui.pageErrors, []);
    });
  }
});

test('pause and resume poll once after an answer, and not after a failure', async (t) => {
  const cases = [
    ['pause', '#btn-pause', 'pause_sync', { value: null }, 2],
    ['pause fails', '#btn-pause', 'pause_sync', { error: 'no engine' }, 1],
    ['resume', '#btn-resume', 'resume_sync', { value: null }, 2],
    ['resume fails', '#btn-resume', 'resume_sync', { error: 'no engine' }, 1],
  ];
  for (const [name, button, cmd, answer, polls] of cases) {
    await t.test(name, async (t) => {
      const first = cmd === 'resume_sync' ? PAUSED : SYNCING;
      const ui = await atPanel(t, { [cmd]: answer, get_sync_status: { value: first } });
      await ui.page.click(button);
      await ui.waitCount(cmd, 1);
      await ui.waitCount('get_sync_status', polls);
      const commands = await ui.commands();
      assert.equal(commands.filter((c) => c === 'get_sync_status').length, polls);
      if (polls === 2) assert.equal(commands.at(-1), 'get_sync_status', 'the poll follows the answer');
      assert.deepEqual(await ui.alerts(), []);
    });
  }
});

test('which of pause and resume shows follows the drawn status, not the click', async (t) => {
  const ui = await atPanel(t, { get_sync_status: { value: SYNCING } });
  await ui.waitText('status-text', 'Syncing…');
  await ui.page.click('#btn-pause');
  await ui.waitCount('get_sync_status', 2);
  assert.equal(await ui.shown('btn-pause'), true, 'the engine has not reported the pause yet');
  assert.equal(await ui.shown('btn-resume'), false);

  await ui.emit(PAUSED);
  assert.equal(await ui.shown('btn-pause'), false);
  assert.equal(await ui.shown('btn-resume'), true);
});

test('the open buttons send their command and show nothing, whatever the answer', async (t) => {
  const cases = [
    ['#btn-open-folder', 'open_sync_folder', { value: null }],
    ['#btn-open-folder', 'open_sync_folder', { error: 'No sync folder configured' }],
    ['#btn-open-web', 'open_web_app', { value: null }],
    ['#btn-open-web', 'open_web_app', { error: 'no browser' }],
  ];
  const ui = await atPanel(t);
  for (const [button, cmd, answer] of cases) {
    await ui.setAnswer(cmd, answer);
    const before = await ui.count(cmd);
    await ui.page.click(button);
    await ui.waitCount(cmd, before + 1);
  }
  assert.deepEqual((await ui.callsOf('open_sync_folder')).map((c) => c.args), [{}, {}]);
  assert.deepEqual(await ui.alerts(), []);
  assert.deepEqual(ui.pageErrors, []);
  assert.deepEqual(await ui.visibleViews(), ['panel-view']);
});

test('logout returns to the sign-in view with the password cleared; a failed logout stays', async (t) => {
  const ui = await atPanel(t, { logout: [{ error: 'busy' }, { value: null }] });
  await ui.page.evaluate(() => {
    document.getElementById('email').value = 'ada@example.com';
    document.getElementById('password').value = 'secret';
  });

  await ui.page.click('#btn-logout');
  await ui.waitCount('logout', 1);
  assert.deepEqual(await ui.visibleViews(), ['panel-view']);

  await ui.page.click('#btn-logout');
  await ui.waitView('login-view');
  assert.deepEqual(await ui.visibleViews(), ['login-view']);
  assert.equal(await ui.page.inputValue('#password'), '');
  assert.equal(await ui.page.inputValue('#email'), 'ada@example.com');
});

test('signing in again after logout shows the new user, with one subscription and one of each timer', async (t) => {
  const ui = await atPanel(t, {
    login: { value: { ok: true, error: null, username: 'bob@example.com' } },
  });
  await ui.waitCount('updater.check', 1);
  await ui.page.click('#btn-logout');
  await ui.waitView('login-view');

  await ui.signIn('bob@example.com', 'secret');
  await ui.waitView('panel-view');
  await ui.waitCount('updater.check', 2);
  assert.equal(await ui.text('user-display'), 'bob@example.com');
  assert.equal(await ui.count('start_sync'), 2);
  assert.equal(await ui.count('event.listen'), 1);

  // Each entry polls at once; from then on one poll per period, not two.
  const polls = await ui.count('get_sync_status');
  await ui.page.clock.runFor(4000);
  await ui.waitCount('get_sync_status', polls + 1);
  await ui.page.clock.runFor(3999);
  assert.equal(await ui.count('get_sync_status'), polls + 1);
  const checks = await ui.count('updater.check');
  await ui.page.clock.fastForward(21600000);
  await ui.waitCount('updater.check', checks + 1);
  assert.equal(await ui.count('updater.check'), checks + 1);
});

test('the command call is the one the bridge had at start; the updater is looked up when used', async (t) => {
  const ui = await atPanel(t, {}, { noUpdater: true });
  await ui.waitConsole('checkForUpdate failed:');
  assert.equal(await ui.shown('update-banner'), false);

  await ui.page.evaluate(() => {
    window.__BRIDGE__.core.invoke = () => Promise.reject('replaced');
    window.__BRIDGE__.updater = window.__test.makeUpdater();
  });
  await ui.setAnswer('updater.check', { value: { version: '2.0.0', currentVersion: '1.0.0' } });
  await ui.page.click('#btn-open-web');
  await ui.waitCount('open_web_app', 1);

  await ui.page.clock.fastForward(21600000);
  await ui.waitCount('updater.check', 1);
  await ui.waitText('update-text', "Version 2.0.0 is available (you're on 1.0.0).");
});
