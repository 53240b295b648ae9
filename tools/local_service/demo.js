'use strict';

// scripts/run's second half, run inside a private session: starts the local
// service under DIR, then the desktop program itself against it (when there is
// a display) or prints the addresses and waits. Ctrl-C, or Quit in the tray,
// stops everything.
//
//   node tools/local_service/demo.js DIR EMAIL PASSWORD

const childProcess = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { ROOT, startService, programWithRclone, stopChild } = require('./stack');

async function main() {
  const [dir, email, password] = process.argv.slice(2);
  if (!dir || !email || !password) {
    console.error('usage: demo.js DIR EMAIL PASSWORD');
    process.exit(2);
  }
  const servicesLog = path.join(dir, 'services.log');
  const service = await startService(dir, { accounts: { [email]: password }, stderr: fs.openSync(servicesLog, 'a') });

  let program = null;
  let stopping = null;
  const stop = (code) => {
    stopping ??= (async () => {
      await stopChild(program);
      await service.stop();
      process.exit(code);
    })();
    return stopping;
  };
  process.on('SIGINT', () => stop(0));
  process.on('SIGTERM', () => stop(0));

  console.log(`
  Service       ${service.url}   (its WebDAV folder: ${service.remote})
  Sign in as    ${email}
  Password      ${password}
  Home          ${os.homedir()}   (private to this run; the default sync folder lives here)
  Logs          ${servicesLog}, ${path.join(dir, 'program.log')}
`);

  if (!process.env.DISPLAY && !process.env.WAYLAND_DISPLAY) {
    console.log('  No display: the client needs one for its window. The service keeps running; Ctrl-C stops it.');
    return;
  }

  // The client looks for rclone beside the program first: it runs from a
  // folder of its own with the real rclone beside it.
  const binary = programWithRclone(dir, path.join(ROOT, 'build', 'qvx_velmora_cloud'));
  const env = { ...process.env, SSL_CERT_FILE: service.ca.cert, QVX_TEST_SERVICE: service.url };
  const out = fs.openSync(path.join(dir, 'program.log'), 'a');
  program = childProcess.spawn(binary, [], { env, stdio: ['ignore', out, out] });
  program.exited = new Promise((resolve) => program.once('exit', (code, signal) => resolve({ code, signal })));
  program.exited.then(({ code }) => {
    console.log(`  The client ended (exit code ${code}).`);
    stop(0);
  });
  console.log('  The client is running in its window. Its tray icons live on this run\'s private session bus,');
  console.log('  not in your desktop\'s notification area, so a hidden window stays hidden: Ctrl-C here stops');
  console.log('  everything.');
}

main().catch((err) => {
  console.error('scripts/run:', err.message);
  process.exit(1);
});
