'use strict';

// The test bridge runs every native command and hands out the storage
// credential: a page of another origin open in the same browser while tests run
// must not reach it. A "simple" request (POST, text/plain) needs no permission
// from the server, so the bridge itself has to refuse it.

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const { startStack } = require('../../tools/local_service/stack');
const { CHROMIUM_ARGS } = require('../page/harness');

// Posts a command to `target` from the page at hand, the way a hostile page would.
async function postFrom(page, target, username) {
  return page.evaluate(async ({ target, username }) => {
    try {
      await fetch(target + '/invoke', {
        method: 'POST',
        mode: 'no-cors',
        headers: { 'content-type': 'text/plain' },
        body: JSON.stringify({ cmd: 'remember_user', args: { username } }),
      });
      return 'sent';
    } catch (err) {
      return 'failed: ' + err.message;
    }
  }, { target, username });
}

test('a page of another origin cannot run commands through the test bridge', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qvx-e2e-origin-'));
  const stack = await startStack(dir, { stderr: fs.openSync(path.join(dir, 'services.log'), 'a') });
  const other = http.createServer((request, response) => {
    response.writeHead(200, { 'content-type': 'text/html' });
    response.end('<!doctype html><title>elsewhere</title>');
  });
  await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
  after(async () => {
    await browser.close();
    other.close();
    await stack.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });
  const page = await browser.newPage();
  const remembered = async () => (await stack.invoke('get_settings')).remembered_username;

  // Another port on the same address, and the bridge's own port under another name.
  const bridgePort = new URL(stack.bridge).port;
  for (const [origin, target] of [
    [`http://127.0.0.1:${other.address().port}/`, stack.bridge],
    [`http://127.0.0.1:${other.address().port}/`, `http://localhost:${bridgePort}`],
  ]) {
    await page.goto(origin);
    assert.equal(await postFrom(page, target, 'mallory'), 'sent');
    assert.equal(await remembered(), null, `${origin} -> ${target}`);
  }

  // The bridge's own page is served: the same request from it goes through.
  await page.goto(stack.bridge + '/app/index.html');
  assert.equal(await postFrom(page, stack.bridge, 'ada@example.com'), 'sent');
  assert.equal(await remembered(), 'ada@example.com');
});
