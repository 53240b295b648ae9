'use strict';

// What every end-to-end test starts from: the built-in page's window, here a
// headless Chromium page with the window's bridge object over the test bridge.

const { chromium } = require('playwright-core');

const { installBridge } = require('../../tools/local_service/stack');
// The flags this machine's closed network needs, shared with the page tests.
const { CHROMIUM_ARGS } = require('../page/harness');

async function until(what, fn, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await fn()) return;
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// A page for `stack`, not yet loaded; `after` closes the browser when the test ends.
// pageErrors collects the page's uncaught errors.
async function openWindow(stack, after) {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
  after(() => browser.close());
  const context = await browser.newContext({ viewport: { width: 380, height: 560 } });
  // Hermetic: the web fonts and anything else off this machine stay out.
  await context.route((url) => !url.href.startsWith(stack.bridge + '/'), (route) => route.abort());
  await context.addInitScript(installBridge);
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));
  return { page, pageErrors };
}

module.exports = { until, openWindow };
