'use strict';

// scripts/run's second half, run inside a private session: starts the local
// service and the test bridge under DIR, then opens the built-in page in a
// Chromium app window with the bridge object injected (when there is a display)
// or prints the addresses and waits. Ctrl-C, or closing the window, stops all.
//
//   node tools/local_service/demo.js DIR EMAIL PASSWORD

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { startStack, installBridge } = require('./stack');

async function main() {
  const [dir, email, password] = process.argv.slice(2);
  if (!dir || !email || !password) {
    console.error('usage: demo.js DIR EMAIL PASSWORD');
    process.exit(2);
  }
  const tickMs = Number(process.env.QVX_TEST_ENGINE_TICK_MS) || undefined;
  const stack = await startStack(dir, { accounts: { [email]: password }, tickMs,
    stderr: fs.openSync(path.join(dir, 'services.log'), 'a') });

  let stopping = null;
  const stop = (code) => {
    stopping ??= (async () => {
      await (browserContext?.close().catch(() => {}));
      await stack.stop();
      process.exit(code);
    })();
    return stopping;
  };
  let browserContext = null;
  process.on('SIGINT', () => stop(0));
  process.on('SIGTERM', () => stop(0));

  console.log(`
  Service       ${stack.service}   (its WebDAV folder: ${stack.remote})
  Test bridge   ${stack.bridge}
  Page          ${stack.page}
  Sign in as    ${email}
  Password      ${password}
  Home          ${os.homedir()}   (private to this run; the default sync folder lives here)
  Logs          ${path.join(dir, 'services.log')}
`);

  const display = process.env.DISPLAY || process.env.WAYLAND_DISPLAY;
  if (!display || !fs.existsSync('/usr/bin/chromium')) {
    console.log('  No display: the page needs the window\'s bridge object, so open it with a display.');
    console.log('  The service and the bridge keep running. Ctrl-C stops everything.');
    return;
  }

  const { chromium } = require('playwright-core');
  // The window opens on a blank page so that the bridge object is in place
  // before the page's own script runs.
  browserContext = await chromium.launchPersistentContext(path.join(dir, 'chromium-profile'), {
    executablePath: '/usr/bin/chromium',
    headless: false,
    viewport: null,
    args: ['--app=about:blank', '--window-size=380,600', '--no-first-run', '--disable-sync',
      '--disable-component-update', '--disable-background-networking'],
  });
  await browserContext.addInitScript(installBridge);
  const page = browserContext.pages()[0] ?? (await browserContext.newPage());
  page.on('close', () => stop(0));
  browserContext.on('close', () => stop(0));
  await page.goto(stack.page);
  console.log('  The client window is open. Close it, or press Ctrl-C, to stop everything.');
}

main().catch((err) => {
  console.error('scripts/run:', err.message);
  process.exit(1);
});
