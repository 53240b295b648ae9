'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { openPage, closeAll } = require('./harness');

test.after(closeAll);

test('the page comes up on the sign-in view, ready to type', async (t) => {
  const ui = await openPage(t);
  const { page } = ui;
  assert.deepEqual(await ui.visibleViews(), ['login-view']);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'email');
  assert.equal(await page.isChecked('#remember'), true);
  assert.equal(await ui.shown('login-error'), false);
  assert.deepEqual(await ui.button('login-btn'), { disabled: false, text: 'Sign In', spinner: false });
  assert.deepEqual(ui.pageErrors, []);
});

test('a start without a resumable session stays on the sign-in view', async (t) => {
  const cases = [
    { name: 'no remembered user', check: { value: null } },
    { name: 'an empty user name', check: { value: '' } },
    { name: 'the check fails', check: { error: 'network unreachable' } },
    { name: 'the entry fails at remember_user', check: { value: 'ada@example.com' },
      more: { remember_user: { error: 'disk full' } } },
    { name: 'the entry fails at get_settings', check: { value: 'ada@example.com' },
      more: { get_settings: { error: 'boom' } } },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const ui = await openPage(t, { answers: { check_existing_session: c.check, ...c.more } });
      assert.deepEqual(await ui.visibleViews(), ['login-view']);
      assert.equal(await ui.shown('login-error'), false, 'nothing is reported');
      assert.deepEqual(await ui.button('login-btn'), { disabled: false, text: 'Sign In', spinner: false });
      assert.equal(await ui.count('start_sync'), 0);
      assert.equal(await ui.count('check_existing_session'), 1);
    });
  }
});

test('a remembered user goes straight to folder set-up before the first confirmation', async (t) => {
  const ui = await openPage(t, {
    answers: { check_existing_session: { value: 'ada@example.com' } },
    settings: { folder_confirmed: false, sync_folder: 'C:\\Users\\ada\\QVX Velmora Cloud' },
  });
  await ui.waitView('setup-view');
  assert.deepEqual(await ui.calls(), [
    { cmd: 'check_existing_session', args: {} },
    { cmd: 'remember_user', args: { username: 'ada@example.com' } },
    { cmd: 'get_settings', args: {} },
  ]);
  assert.deepEqual(await ui.visibleViews(), ['setup-view']);
  assert.equal(await ui.text('folder-path-display'), 'C:\\Users\\ada\\QVX Velmora Cloud');
  assert.equal(await ui.text('user-display'), 'ada@example.com');
});

test('a remembered user with a confirmed folder goes straight to the control panel and starts syncing', async (t) => {
  const ui = await openPage(t, {
    answers: { check_existing_session: { value: 'ada@example.com' } },
    settings: { folder_confirmed: true },
  });
  await ui.waitView('panel-view');
  await ui.waitCount('updater.check', 1);
  assert.deepEqual(await ui.calls(), [
    { cmd: 'check_existing_session', args: {} },
    { cmd: 'remember_user', args: { username: 'ada@example.com' } },
    { cmd: 'get_settings', args: {} },
    { cmd: 'get_storage_credential', args: {} },
    { cmd: 'start_sync', args: { webdavUser: 'dav-user', webdavPass: 'dav-pass' } },
    { cmd: 'event.listen', args: { name: 'sync-status-changed' } },
    { cmd: 'get_sync_status', args: {} },
    { cmd: 'updater.check', args: null },
  ]);
  assert.equal(await ui.text('user-display'), 'ada@example.com');
});

test('while the start-up check runs the fields can be typed in but a sign-in waits for it', async (t) => {
  const ui = await openPage(t, { answers: { check_existing_session: { hold: true } }, wait: 'none' });
  await ui.waitHeld('check_existing_session');
  assert.deepEqual(await ui.button('login-btn'), { disabled: true, text: 'Signing in…', spinner: true });

  await ui.page.fill('#email', 'bob@example.com');
  await ui.page.fill('#password', 'secret');
  await ui.page.press('#password', 'Enter');
  assert.equal(await ui.count('login'), 0, 'Enter does not submit past the disabled button');

  await ui.release('check_existing_session', { value: null });
  await ui.waitBootDone();
  assert.equal(await ui.page.inputValue('#email'), 'bob@example.com');
  await ui.page.click('#login-btn');
  await ui.waitCount('login', 1);
});
