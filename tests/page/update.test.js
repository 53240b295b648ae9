'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { openPage, closeAll } = require('./harness');

test.after(closeAll);

const SIX_HOURS = 21600000;
const OFFER = { version: '1.4.0', currentVersion: '1.3.2' };
const OFFER_TEXT = "Version 1.4.0 is available (you're on 1.3.2).";

async function atPanel(t, answers) {
  const ui = await openPage(t, {
    answers: { check_existing_session: { value: 'ada@example.com' }, ...answers },
    settings: { folder_confirmed: true },
  });
  await ui.waitView('panel-view');
  await ui.waitCount('updater.check', 1);
  return ui;
}

test('an offer shows the banner; a later check with nothing keeps it and its offer', async (t) => {
  const ui = await atPanel(t, { 'updater.check': [{ value: OFFER }, { value: null }] });
  await ui.waitText('update-text', OFFER_TEXT);
  assert.equal(await ui.shown('update-banner'), true);
  assert.deepEqual(await ui.button('btn-install-update'), { disabled: false, text: 'Update & Restart', spinner: false });

  await ui.page.clock.fastForward(SIX_HOURS);
  await ui.waitCount('updater.check', 2);
  assert.equal(await ui.shown('update-banner'), true);
  assert.equal(await ui.text('update-text'), OFFER_TEXT);
  await ui.page.click('#btn-install-update');
  await ui.waitCount('offer.downloadAndInstall', 1);
  assert.deepEqual((await ui.callsOf('offer.downloadAndInstall'))[0].args, { version: '1.4.0' });
});

test('no offer leaves the banner hidden; a newer offer replaces the pending one', async (t) => {
  const ui = await atPanel(t, {
    'updater.check': [{ value: null }, { value: OFFER }, { value: { version: '1.5.0', currentVersion: '1.3.2' } }],
  });
  assert.equal(await ui.shown('update-banner'), false);
  await ui.page.clock.fastForward(SIX_HOURS);
  await ui.waitText('update-text', OFFER_TEXT);
  await ui.page.clock.fastForward(SIX_HOURS);
  await ui.waitText('update-text', "Version 1.5.0 is available (you're on 1.3.2).");
  await ui.page.click('#btn-install-update');
  await ui.waitCount('offer.downloadAndInstall', 1);
  assert.deepEqual((await ui.callsOf('offer.downloadAndInstall'))[0].args, { version: '1.5.0' });
});

test('a failed check goes to the console only and leaves the banner as it was', async (t) => {
  const ui = await atPanel(t, {
    'updater.check': [{ value: OFFER }, { error: 'Could not fetch a valid release JSON from the remote' }],
  });
  await ui.waitText('update-text', OFFER_TEXT);
  await ui.page.clock.fastForward(SIX_HOURS);
  await ui.waitConsole('checkForUpdate failed:');
  assert.deepEqual(ui.consoleLines.map((l) => [l.type, l.text]),
    [['error', 'checkForUpdate failed: Could not fetch a valid release JSON from the remote']]);
  assert.equal(await ui.text('update-text'), OFFER_TEXT);
  assert.equal(await ui.shown('update-banner'), true);
  assert.deepEqual(await ui.alerts(), []);
});

test('"Update & Restart" installs the offer, then relaunches', async (t) => {
  const ui = await atPanel(t, { 'updater.check': { value: OFFER }, 'offer.downloadAndInstall': { hold: true } });
  await ui.waitText('update-text', OFFER_TEXT);
  await ui.page.click('#btn-install-update');
  await ui.waitHeld('offer.downloadAndInstall');
  assert.deepEqual(await ui.button('btn-install-update'), { disabled: true, text: 'Updating…', spinner: true });
  assert.equal(await ui.count('process.relaunch'), 0, 'no relaunch before the install has finished');

  await ui.release('offer.downloadAndInstall', { value: null });
  await ui.waitCount('process.relaunch', 1);
  assert.deepEqual(await ui.alerts(), []);
});

test('a failed update alerts, restores the button, and a second click tries the same offer', async (t) => {
  const cases = [
    ['the signature does not verify', { 'offer.downloadAndInstall': [{ error: 'signature verification failed' }, { value: null }] },
      'Update failed: signature verification failed'],
    ['the relaunch fails', { 'process.relaunch': [{ error: 'restart refused' }, { value: null }] },
      'Update failed: restart refused'],
  ];
  for (const [name, answers, alert] of cases) {
    await t.test(name, async (t) => {
      const ui = await atPanel(t, { 'updater.check': { value: OFFER }, ...answers });
      await ui.waitText('update-text', OFFER_TEXT);
      await ui.page.click('#btn-install-update');
      await ui.waitAlerts(1);
      assert.deepEqual(await ui.alerts(), [alert]);
      assert.deepEqual(await ui.button('btn-install-update'), { disabled: false, text: 'Update & Restart', spinner: false });
      assert.equal(await ui.shown('update-banner'), true);

      const relaunches = await ui.count('process.relaunch');
      await ui.page.click('#btn-install-update');
      await ui.waitCount('process.relaunch', relaunches + 1);
      assert.deepEqual((await ui.callsOf('offer.downloadAndInstall')).map((c) => c.args),
        [{ version: '1.4.0' }, { version: '1.4.0' }]);
      assert.equal((await ui.alerts()).length, 1);
    });
  }
});
