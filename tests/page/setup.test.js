'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { openPage, closeAll } = require('./harness');

test.after(closeAll);

const PROPOSED = '/home/ada/QVX Velmora Cloud';

// Enters the folder-setup view as a remembered user.
async function atSetup(t, answers = {}, settings = {}) {
  const ui = await openPage(t, {
    answers: { check_existing_session: { value: 'ada@example.com' }, ...answers },
    settings: { folder_confirmed: false, sync_folder: PROPOSED, ...settings },
  });
  await ui.waitView('setup-view');
  return ui;
}

test('the picker\'s answer decides what is displayed, and nothing is saved', async (t) => {
  const cases = [
    ['a folder replaces the proposal', { value: '/data/Work Files' }, '/data/Work Files'],
    ['a cancelled picker keeps the proposal', { value: null }, PROPOSED],
    ['an empty answer keeps the proposal', { value: '' }, PROPOSED],
    ['a failing picker keeps the proposal quietly', { error: 'picker unavailable' }, PROPOSED],
  ];
  for (const [name, answer, shown] of cases) {
    await t.test(name, async (t) => {
      const ui = await atSetup(t, { pick_sync_folder: answer });
      await ui.page.click('#change-folder-btn');
      await ui.waitCount('pick_sync_folder', 1);
      assert.equal(await ui.text('folder-path-display'), shown);
      assert.deepEqual(await ui.alerts(), []);
      assert.equal(await ui.count('choose_sync_folder'), 0);
      assert.deepEqual(await ui.visibleViews(), ['setup-view']);
    });
  }
});

test('"Start Syncing" confirms the displayed folder and enters the control panel', async (t) => {
  const ui = await atSetup(t, {
    pick_sync_folder: [{ value: '/data/Work Files' }, { value: '/data/Other' }],
    choose_sync_folder: { hold: true },
  });
  await ui.page.click('#change-folder-btn');
  await ui.waitText('folder-path-display', '/data/Work Files');
  await ui.page.click('#confirm-folder-btn');
  await ui.waitHeld('choose_sync_folder');

  assert.deepEqual(await ui.button('confirm-folder-btn'), { disabled: true, text: 'Setting up…', spinner: true });
  await ui.page.click('#change-folder-btn');
  await ui.waitText('folder-path-display', '/data/Other');
  assert.deepEqual(await ui.button('confirm-folder-btn'), { disabled: true, text: 'Setting up…', spinner: true },
    'a pick meanwhile changes only the displayed text');

  await ui.release('choose_sync_folder', { value: null });
  await ui.waitView('panel-view');
  await ui.waitCount('updater.check', 1);
  assert.deepEqual((await ui.calls()).slice(4).filter((c) => c.cmd !== 'pick_sync_folder'), [
    { cmd: 'choose_sync_folder', args: { path: '/data/Work Files' } },
    { cmd: 'get_settings', args: {} },
    { cmd: 'get_storage_credential', args: {} },
    { cmd: 'start_sync', args: { webdavUser: 'dav-user', webdavPass: 'dav-pass' } },
    { cmd: 'event.listen', args: { name: 'sync-status-changed' } },
    { cmd: 'get_sync_status', args: {} },
    { cmd: 'updater.check', args: null },
  ]);
  assert.deepEqual(await ui.alerts(), []);
});

test('a failed set-up alerts with the error, restores the button and can be tried again', async (t) => {
  const cases = [
    ['the folder cannot be created', { choose_sync_folder: { error: 'Access is denied. (os error 5)' } },
      'Could not set up that folder: Access is denied. (os error 5)'],
    ['the settings cannot be read back', { get_settings: [{ value: { folder_confirmed: false, sync_folder: PROPOSED } }, { error: 'boom' }] },
      'Could not set up that folder: boom'],
  ];
  for (const [name, answers, alert] of cases) {
    await t.test(name, async (t) => {
      const ui = await atSetup(t, answers);
      await ui.page.click('#confirm-folder-btn');
      await ui.waitAlerts(1);
      assert.deepEqual(await ui.alerts(), [alert]);
      assert.deepEqual(await ui.button('confirm-folder-btn'), { disabled: false, text: 'Start Syncing', spinner: false });
      assert.deepEqual(await ui.visibleViews(), ['setup-view']);
      assert.equal(await ui.count('start_sync'), 0);

      await ui.page.click('#confirm-folder-btn');
      await ui.waitCount('choose_sync_folder', 2);
      assert.deepEqual((await ui.callsOf('choose_sync_folder')).map((c) => c.args), [{ path: PROPOSED }, { path: PROPOSED }]);
    });
  }
});

test('with no proposed folder nothing can be confirmed until one is picked', async (t) => {
  const ui = await atSetup(t, { pick_sync_folder: { value: '/data/Sync' } }, { sync_folder: null });
  assert.equal(await ui.text('folder-path-display'), '');
  assert.equal(await ui.page.isDisabled('#confirm-folder-btn'), true);
  await ui.page.click('#confirm-folder-btn', { force: true });
  assert.equal(await ui.count('choose_sync_folder'), 0);

  await ui.page.click('#change-folder-btn');
  await ui.waitText('folder-path-display', '/data/Sync');
  await ui.page.click('#confirm-folder-btn');
  await ui.waitView('panel-view');
  assert.deepEqual((await ui.callsOf('choose_sync_folder'))[0].args, { path: '/data/Sync' });
});
