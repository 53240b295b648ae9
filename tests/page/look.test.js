'use strict';

// The look at the window's fixed 380 x 560: a screenshot of each view for a
// person to look at (test-artifacts/page/), and the style rules whose failure
// would change what the user can see or do.

const test = require('node:test');
const assert = require('node:assert/strict');
const { openPage, closeAll } = require('./harness');

test.after(closeAll);

const LONG_PATH = '/home/ada/' + 'a-very-long-folder-name-without-any-break-'.repeat(3) + 'QVX Velmora Cloud';

const ACTIVITY = [
  'Copied (new): Reports/2026/Quarterly summary.pdf',
  'Updated: Notes/meeting <draft> & actions.md',
  'Deleted: old/tmp.txt',
  'Copied (new): Photos/IMG_2041.jpg',
];

async function atPanel(t, answers = {}) {
  const ui = await openPage(t, {
    answers: {
      check_existing_session: { value: 'ada.lovelace@example.com' },
      'updater.check': { value: { version: '1.4.0', currentVersion: '1.3.2' } },
      ...answers,
    },
    settings: { folder_confirmed: true },
  });
  await ui.waitView('panel-view');
  await ui.waitCount('updater.check', 1);
  return ui;
}

async function pageDoesNotScroll(ui) {
  const { scrollHeight, scrollWidth } = await ui.page.evaluate(() => {
    const { scrollHeight, scrollWidth } = document.scrollingElement;
    return { scrollHeight, scrollWidth };
  });
  assert.ok(scrollHeight <= 560 && scrollWidth <= 380, `the page scrolls: ${scrollWidth} x ${scrollHeight}`);
}

const shot = (ui, name) => ui.screenshot(name);

test('sign-in view', async (t) => {
  const ui = await openPage(t, {
    answers: { login: { value: { ok: false, error: 'Incorrect email or password.', username: null } } },
  });
  await shot(ui, 'login');
  await pageDoesNotScroll(ui);

  await ui.signIn('ada@example.com', 'wrong');
  await ui.waitText('login-error', 'Incorrect email or password.');
  await shot(ui, 'login-error');
  await pageDoesNotScroll(ui);

  await ui.setAnswer('login', { hold: true });
  await ui.page.click('#login-btn');
  await ui.waitHeld('login');
  await shot(ui, 'login-busy');
});

test('folder set-up view, with a long path wrapping inside its box', async (t) => {
  const ui = await openPage(t, {
    answers: { check_existing_session: { value: 'ada@example.com' } },
    settings: { folder_confirmed: false, sync_folder: LONG_PATH },
  });
  await ui.waitView('setup-view');
  await shot(ui, 'setup');
  await pageDoesNotScroll(ui);
  const box = await ui.page.evaluate(() => {
    const el = document.getElementById('folder-path-display');
    return { scrollWidth: el.scrollWidth, clientWidth: el.clientWidth, height: el.clientHeight };
  });
  assert.ok(box.scrollWidth <= box.clientWidth, 'the path overflows its box');
  assert.ok(box.height > 40, 'the path did not wrap');
});

test('control panel, synced, with activity and the update banner', async (t) => {
  const ui = await atPanel(t, {
    get_sync_status: { value: { status: 'synced', last_message: 'Synced', last_sync_at: 1, recent_activity: ACTIVITY } },
  });
  await ui.waitText('status-text', 'Synced');
  await shot(ui, 'panel');
  await pageDoesNotScroll(ui);
});

test('control panel with many activity rows: only the list scrolls', async (t) => {
  const many = Array.from({ length: 60 }, (_, i) => `Copied (new): folder/file-${i}.txt`);
  const ui = await atPanel(t, {
    get_sync_status: { value: { status: 'paused', last_message: 'Sync paused', last_sync_at: 1, recent_activity: many } },
  });
  await ui.waitText('status-text', 'Sync Paused');
  await shot(ui, 'panel-paused-many');
  await pageDoesNotScroll(ui);

  const layout = await ui.page.evaluate(() => {
    const box = (id) => document.getElementById(id).getBoundingClientRect();
    const list = document.getElementById('activity-list');
    return {
      listScrolls: list.scrollHeight > list.clientHeight,
      overflowY: getComputedStyle(list).overflowY,
      headerTop: document.querySelector('.panel-header').getBoundingClientRect().top,
      statusBottom: box('status-text').bottom,
      listTop: box('activity-list').top,
      bannerTop: box('update-banner').top,
      listBottom: box('activity-list').bottom,
      logoutBottom: box('btn-logout').bottom,
    };
  });
  assert.equal(layout.listScrolls, true);
  assert.equal(layout.overflowY, 'auto');
  assert.equal(layout.headerTop, 0);
  assert.ok(layout.statusBottom <= layout.listTop, 'the status row is covered');
  assert.ok(layout.listBottom <= layout.bannerTop, 'the list runs under the banner');
  assert.ok(layout.logoutBottom <= 560, 'the buttons are pushed out of the window');

  // Scrolling the list moves nothing else.
  await ui.page.evaluate(() => { document.getElementById('activity-list').scrollTop = 10000; });
  const after = await ui.page.evaluate(() => document.getElementById('btn-logout').getBoundingClientRect().bottom);
  assert.equal(after, layout.logoutBottom);
});

test('the hidden mark beats the views\' own display rule', async (t) => {
  const ui = await openPage(t);
  const displays = await ui.page.evaluate(() => {
    const read = () => ['login-view', 'setup-view', 'panel-view'].map((id) => {
      const s = getComputedStyle(document.getElementById(id));
      return `${s.display} ${s.flexDirection}`;
    });
    const atLoad = read();
    showView('setup');
    const afterSwitch = read();
    // The same element with and without the mark: the id rule alone shows it.
    const panel = document.getElementById('panel-view');
    panel.classList.remove('hidden');
    const unmarked = getComputedStyle(panel).display;
    panel.classList.add('hidden');
    return { atLoad, afterSwitch, unmarked, marked: getComputedStyle(panel).display };
  });
  assert.deepEqual(displays, {
    atLoad: ['flex column', 'none column', 'none column'],
    afterSwitch: ['none column', 'flex column', 'none column'],
    unmarked: 'flex',
    marked: 'none',
  });
});

test('the dot\'s colour and motion for each status class', async (t) => {
  const cases = [
    ['offline', 'rgb(138, 138, 138)', 'none'],
    ['syncing', 'rgb(184, 150, 62)', 'pulse 1.2s ease-in-out infinite'],
    ['synced', 'rgb(64, 145, 108)', 'none'],
    ['paused', 'rgba(255, 255, 255, 0.3)', 'none'],
    ['error', 'rgb(224, 83, 83)', 'none'],
    ['', 'rgb(138, 138, 138)', 'none'],
  ];
  const ui = await atPanel(t);
  for (const [cls, colour, motion] of cases) {
    const s = await ui.page.evaluate((c) => {
      const dot = document.getElementById('status-dot');
      dot.className = ('status-dot ' + c).trim();
      const cs = getComputedStyle(dot);
      const motion = cs.animationName === 'none' ? 'none'
        : `${cs.animationName} ${cs.animationDuration} ${cs.animationTimingFunction} ${cs.animationIterationCount}`;
      return { colour: cs.backgroundColor, motion, size: `${cs.width} ${cs.height}`, shrink: cs.flexShrink };
    }, cls);
    assert.deepEqual(s, { colour, motion, size: '9px 9px', shrink: '0' }, cls || '(no class)');
  }
});

test('the page\'s fonts come first in each stack, then the fallbacks', async (t) => {
  const ui = await openPage(t);
  const fonts = await ui.page.evaluate(() => ({
    body: getComputedStyle(document.body).fontFamily,
    heading: getComputedStyle(document.querySelector('.card h1')).fontFamily,
    title: getComputedStyle(document.querySelector('.panel-header .title')).fontFamily,
  }));
  assert.deepEqual(fonts, {
    body: '"DM Sans", system-ui, sans-serif',
    heading: '"Cormorant Garamond", Georgia, serif',
    title: '"Cormorant Garamond", Georgia, serif',
  });
});
