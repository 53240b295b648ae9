'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { openPage, closeAll } = require('./harness');

test.after(closeAll);

const CONNECTION = 'Could not sign in. Please check your connection and try again.';
const GENERIC = 'Something went wrong. Please try again.';

test('the address is sent trimmed, the password exactly as typed, and the answer\'s name enters', async (t) => {
  const ui = await openPage(t, {
    answers: { login: { value: { ok: true, error: null, username: 'ada@example.com' } } },
  });
  await ui.signIn('   Ada@Example.com  ', '  pass word  ');
  await ui.waitView('setup-view');
  assert.deepEqual((await ui.calls()).slice(1, 4), [
    { cmd: 'login', args: { username: 'Ada@Example.com', password: '  pass word  ' } },
    { cmd: 'remember_user', args: { username: 'ada@example.com' } },
    { cmd: 'get_settings', args: {} },
  ]);
  assert.equal(await ui.text('user-display'), 'ada@example.com');
  assert.deepEqual(await ui.button('login-btn'), { disabled: false, text: 'Sign In', spinner: false },
    'restored even though the sign-in view is gone');
});

test('"Remember me" decides whom the next start resumes; this session goes on either way', async (t) => {
  const cases = [
    ['ticked', true, 'ada@example.com'],
    ['unticked', false, ''],
  ];
  for (const [name, ticked, remembered] of cases) {
    await t.test(name, async (t) => {
      const ui = await openPage(t, { settings: { folder_confirmed: true } });
      await ui.page.setChecked('#remember', ticked);
      await ui.signIn('ada@example.com', 'secret');
      await ui.waitView('panel-view');
      await ui.waitCount('get_sync_status', 1);
      assert.deepEqual(await ui.callsOf('remember_user'), [{ cmd: 'remember_user', args: { username: remembered } }]);
      assert.deepEqual((await ui.commands()).slice(1), ['login', 'remember_user', 'get_settings',
        'get_storage_credential', 'start_sync', 'event.listen', 'get_sync_status', 'updater.check']);
      assert.equal(await ui.text('user-display'), 'ada@example.com');
    });
  }
});

test('a resumed session stays remembered', async (t) => {
  const ui = await openPage(t, { answers: { check_existing_session: { value: 'ada@example.com' } } });
  await ui.waitView('setup-view');
  assert.deepEqual(await ui.callsOf('remember_user'), [{ cmd: 'remember_user', args: { username: 'ada@example.com' } }]);
});

test('a form that is not valid sends nothing', async (t) => {
  const cases = [
    ['not an address', 'not-an-email', 'secret'],
    ['two at signs', 'a@b@example.com', 'secret'],
    ['two addresses', 'a@example.com, b@example.com', 'secret'],
    ['empty address', '', 'secret'],
    ['empty password', 'ada@example.com', ''],
  ];
  const ui = await openPage(t);
  for (const [name, email, password] of cases) {
    await t.test(name, async () => {
      await ui.signIn(email, password);
      assert.equal(await ui.count('login'), 0);
      assert.deepEqual(await ui.visibleViews(), ['login-view']);
      assert.deepEqual(await ui.button('login-btn'), { disabled: false, text: 'Sign In', spinner: false });
    });
  }
});

test('a refused sign-in shows why, on the sign-in view', async (t) => {
  const cases = [
    ['the service\'s reason', { ok: false, error: 'Incorrect email or password.', username: null },
      'Incorrect email or password.'],
    ['no reason (null)', { ok: false, error: null, username: null }, GENERIC],
    ['no reason (empty)', { ok: false, error: '', username: null }, GENERIC],
  ];
  for (const [name, answer, shown] of cases) {
    await t.test(name, async (t) => {
      const ui = await openPage(t, { answers: { login: { value: answer } } });
      await ui.signIn('ada@example.com', 'wrong');
      await ui.waitText('login-error', shown);
      assert.equal(await ui.shown('login-error'), true);
      assert.deepEqual(await ui.visibleViews(), ['login-view']);
      assert.deepEqual(await ui.button('login-btn'), { disabled: false, text: 'Sign In', spinner: false });
      assert.deepEqual(await ui.commands(), ['check_existing_session', 'login']);
    });
  }
});

test('a failure anywhere in the sign-in or the entry shows the connection message', async (t) => {
  const cases = [
    ['login fails', { login: { error: 'error sending request' } }],
    ['remember_user fails after a good sign-in', { remember_user: { error: 'settings unwritable' } }],
    ['get_settings fails after a good sign-in', { get_settings: { error: 'boom' } }],
  ];
  for (const [name, answers] of cases) {
    await t.test(name, async (t) => {
      const ui = await openPage(t, { answers });
      await ui.signIn('ada@example.com', 'secret');
      await ui.waitText('login-error', CONNECTION);
      assert.equal(await ui.shown('login-error'), true);
      assert.deepEqual(await ui.visibleViews(), ['login-view']);
      assert.deepEqual(await ui.button('login-btn'), { disabled: false, text: 'Sign In', spinner: false });
    });
  }
});

test('while a sign-in runs the button is busy, the old error is gone and Enter sends nothing more', async (t) => {
  const ui = await openPage(t, {
    answers: { login: [{ value: { ok: false, error: 'Incorrect email or password.', username: null } }, { hold: true }] },
  });
  await ui.signIn('ada@example.com', 'wrong');
  await ui.waitText('login-error', 'Incorrect email or password.');

  await ui.signIn('ada@example.com', 'right');
  await ui.waitHeld('login');
  assert.equal(await ui.shown('login-error'), false, 'the box waits for the new answer');
  assert.deepEqual(await ui.button('login-btn'), { disabled: true, text: 'Signing in…', spinner: true });
  await ui.page.fill('#password', 'still editable');
  await ui.page.press('#password', 'Enter');
  assert.equal(await ui.count('login'), 2);

  await ui.release('login', { value: { ok: true, error: null, username: 'ada@example.com' } });
  await ui.waitView('setup-view');
  assert.deepEqual(await ui.button('login-btn'), { disabled: false, text: 'Sign In', spinner: false });
});
