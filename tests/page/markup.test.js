'use strict';

// The page's fixed texts and structure as loaded, and the files that must
// agree with each other (the inline logo and logo_b64.txt).

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { openPage, closeAll, ROOT, UI } = require('./harness');
const { readPng } = require('./images');

test.after(closeAll);

test('every element the script uses exists, once', async (t) => {
  const ids = [
    'login-view', 'setup-view', 'panel-view',
    'login-form', 'email', 'password', 'remember', 'login-btn', 'login-error',
    'folder-path-display', 'confirm-folder-btn', 'change-folder-btn',
    'user-display', 'status-dot', 'status-text', 'status-sub', 'activity-list',
    'update-banner', 'update-text', 'btn-install-update',
    'btn-pause', 'btn-resume', 'btn-open-folder', 'btn-open-web', 'btn-logout',
  ];
  const ui = await openPage(t);
  const counts = await ui.page.evaluate((list) => list.map((id) => document.querySelectorAll('#' + id).length), ids);
  assert.deepEqual(Object.fromEntries(ids.map((id, i) => [id, counts[i]])), Object.fromEntries(ids.map((id) => [id, 1])));
  assert.deepEqual(ui.pageErrors, []);
});

test('the fixed texts, word for word', async (t) => {
  const ui = await openPage(t);
  const got = await ui.page.evaluate(() => {
    const q = (s) => document.querySelector(s);
    const text = (s) => q(s).textContent.trim();
    return {
      title: document.title,
      lang: document.documentElement.lang,
      charset: q('meta[charset]').getAttribute('charset'),
      viewport: q('meta[name=viewport]').content,
      logoAlts: [...document.querySelectorAll('img')].map((i) => i.getAttribute('alt')),
      names: [...document.querySelectorAll('.ey')].map((e) => e.textContent),
      loginHeading: text('#login-view h1'),
      loginLine: text('#login-view .sub'),
      emailLabel: text('label[for=email]'),
      emailType: q('#email').type,
      emailRequired: q('#email').required,
      emailPlaceholder: q('#email').placeholder,
      passwordLabel: text('label[for=password]'),
      passwordType: q('#password').type,
      passwordRequired: q('#password').required,
      passwordPlaceholder: q('#password').placeholder,
      remember: text('label[for=remember]'),
      loginBtn: text('#login-btn'),
      loginBtnType: q('#login-btn').type,
      setupHeading: text('#setup-view h1'),
      setupLine: text('#setup-view .sub'),
      confirm: text('#confirm-folder-btn'),
      change: text('#change-folder-btn'),
      panelTitle: text('#panel-view .title'),
      statusText: text('#status-text'),
      empty: text('#activity-list'),
      install: text('#btn-install-update'),
      actions: [...document.querySelectorAll('.actions button')].map((b) => b.textContent.trim()),
      lastOfBody: document.body.lastElementChild.outerHTML,
    };
  });
  assert.deepEqual(got, {
    title: 'QVX Velmora Cloud',
    lang: 'en',
    charset: 'UTF-8',
    viewport: 'width=device-width, initial-scale=1.0',
    logoAlts: ['QVX Velmora', 'QVX Velmora', ''],
    names: ['QVX Velmora Cloud', 'QVX Velmora Cloud'],
    loginHeading: 'Welcome back',
    loginLine: 'Sign in to continue',
    emailLabel: 'Email Address',
    emailType: 'email',
    emailRequired: true,
    emailPlaceholder: 'you@qvx-velmora.example',
    passwordLabel: 'Password',
    passwordType: 'password',
    passwordRequired: true,
    passwordPlaceholder: '\u2022'.repeat(8),
    remember: 'Remember me',
    loginBtn: 'Sign In',
    loginBtnType: 'submit',
    setupHeading: 'Set up your folder',
    setupLine: 'This is where your synced files will live',
    confirm: 'Start Syncing',
    change: 'Choose a Different Folder\u2026',
    panelTitle: 'QVX Velmora Cloud',
    statusText: 'Connecting\u2026',
    empty: 'No recent activity yet',
    install: 'Update & Restart',
    actions: ['Pause Sync', 'Resume Sync', 'Open QVX Cloud Folder', 'Open QVX Velmora Cloud', 'Logout'],
    lastOfBody: '<script src="app.js"></script>',
  });
});

test('the fonts come with the page, with swap, and nothing is asked of any other place', async (t) => {
  const ui = await openPage(t);
  const sheets = await ui.page.evaluate(() =>
    [...document.querySelectorAll('link[rel=stylesheet]')].map((l) => l.getAttribute('href')));
  assert.deepEqual(sheets, ['styles.css']);
  // Every face the page uses, loaded from the page's own files.
  const faces = await ui.page.evaluate(async () => {
    const used = ['400 16px "Cormorant Garamond"', '500 16px "Cormorant Garamond"', '600 16px "Cormorant Garamond"',
      'italic 400 16px "Cormorant Garamond"', '300 16px "DM Sans"', '400 16px "DM Sans"', '500 16px "DM Sans"'];
    for (const face of used) await document.fonts.load(face);
    return [...document.fonts].map((f) => `${f.family} ${f.style} ${f.weight} ${f.display} ${f.status}`).sort();
  });
  assert.deepEqual(faces, [
    'Cormorant Garamond italic 400 swap loaded',
    'Cormorant Garamond normal 400 swap loaded',
    'Cormorant Garamond normal 500 swap loaded',
    'Cormorant Garamond normal 600 swap loaded',
    'DM Sans normal 300 swap loaded',
    'DM Sans normal 400 swap loaded',
    'DM Sans normal 500 swap loaded',
  ]);
  const fonts = ui.requested.map((url) => new URL(url).pathname).filter((p) => p.startsWith('/fonts/')).sort();
  assert.deepEqual(fonts, [
    '/fonts/cormorant-garamond-latin-400-italic.woff2', '/fonts/cormorant-garamond-latin-400-normal.woff2',
    '/fonts/cormorant-garamond-latin-500-normal.woff2', '/fonts/cormorant-garamond-latin-600-normal.woff2',
    '/fonts/dm-sans-latin-300-normal.woff2', '/fonts/dm-sans-latin-400-normal.woff2',
    '/fonts/dm-sans-latin-500-normal.woff2',
  ]);
  assert.deepEqual(ui.outside, [], 'the page asked another place');
});

test('the three inline logos and logo_b64.txt are the same 600 x 190 grey-and-alpha PNG', () => {
  const b64 = fs.readFileSync(path.join(UI, 'logo_b64.txt'), 'utf8');
  assert.match(b64, /^[A-Za-z0-9+/]+=*$/, 'one line of Base64, no line end');

  const html = fs.readFileSync(path.join(UI, 'index.html'), 'utf8');
  const inline = [...html.matchAll(/data:image\/png;base64,([^"]*)"/g)].map((m) => m[1]);
  assert.equal(inline.length, 3);
  for (const copy of inline) assert.ok(copy === b64, 'an inline logo differs from logo_b64.txt');

  const png = Buffer.from(b64, 'base64');
  assert.ok(png.equals(fs.readFileSync(path.join(ROOT, 'tools', 'artwork', 'logo.png'))),
    'the page does not carry the drawn logo; run tools/artwork/embed_logo.py');
  assert.deepEqual(readPng(png), { width: 600, height: 190, bitDepth: 8, colourType: 4 });
});

test('every "..." of the page is the one ellipsis character', () => {
  for (const name of ['index.html', 'app.js']) {
    const text = fs.readFileSync(path.join(UI, name), 'utf8');
    assert.doesNotMatch(text.replace(/\.\.\.(?=[A-Za-z_$[(])/g, ''), /\.\.\./, name);
  }
});
