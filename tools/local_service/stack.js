'use strict';

// The client as far as it exists, without its window: the local service (TLS,
// sign-in, WebDAV through a real rclone server), the test bridge with the real
// native commands and the real engine, and the bridge object that the window
// would inject, built on top of the test bridge's HTTP interface. Shared by the
// end-to-end tests (tests/e2e) and scripts/run.

const childProcess = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');

const ROOT = path.resolve(__dirname, '..', '..');
const REMOTE_FOLDER = 'QVX-CLOUD-TEST';

// The storage credential the client falls back to is a build setting; the
// service must accept exactly that.
function buildStorageCredential(buildDir) {
  const cache = fs.readFileSync(path.join(buildDir, 'CMakeCache.txt'), 'utf8');
  const value = (name) => {
    const match = cache.match(new RegExp('^' + name + ':[A-Z]+=(.*)$', 'm'));
    if (!match) throw new Error(`${name} is not in ${buildDir}/CMakeCache.txt`);
    return match[1];
  };
  return { user: value('QVX_DEFAULT_STORAGE_USER'), pass: value('QVX_DEFAULT_STORAGE_PASSWORD') };
}

// Starts a child and resolves with the first line of standard output that
// matches `pattern` (the child keeps running; its later output is dropped).
function startChild(program, args, options, pattern) {
  const child = childProcess.spawn(program, args, { stdio: ['ignore', 'pipe', options.stderr ?? 'inherit'], ...options });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  child.exited = exited;
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    let found = false;
    lines.on('line', (line) => {
      const match = !found && line.match(pattern);
      if (match) {
        found = true;
        resolve({ child, match });
      }
    });
    child.once('error', reject);
    exited.then(({ code, signal }) => {
      if (!found) reject(new Error(`${program} ended before it was ready (${signal ?? code})`));
    });
  });
}

function childrenOf(pid) {
  try {
    const out = childProcess.execFileSync('pgrep', ['-P', String(pid)], { encoding: 'utf8' });
    return out.split('\n').filter(Boolean);
  } catch (_) {
    return []; // pgrep answers 1 when there are none
  }
}

async function stopChild(child, timeoutMs = 10000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
  await child.exited;
  clearTimeout(timer);
}

// Starts the local service under `dir` (made if missing): a test certificate
// authority, the remote folder and the service itself. Options: accounts
// {email: password}, buildDir (whose storage credential it accepts),
// updaterJson and updaterRelease (the manifest and release file the service
// answers, read when asked for), stderr. Its `stop` ends it.
async function startService(dir, options = {}) {
  const buildDir = options.buildDir ?? path.join(ROOT, 'build');
  const accounts = options.accounts ?? {};
  const stderr = options.stderr ?? 'inherit';
  fs.mkdirSync(dir, { recursive: true });

  const caDir = path.join(dir, 'ca');
  childProcess.execFileSync(path.join(ROOT, 'tools', 'local_service', 'make-test-ca'), [caDir], { stdio: 'inherit' });
  const ca = {
    cert: path.join(caDir, 'ca.pem'),
    serverCert: path.join(caDir, 'server.pem'),
    serverKey: path.join(caDir, 'server-key.pem'),
  };

  // The user's folder on the service exists before the first sync, as it does on the real service.
  const storageRoot = path.join(dir, 'storage');
  const remote = path.join(storageRoot, REMOTE_FOLDER);
  fs.mkdirSync(remote, { recursive: true });

  const storage = buildStorageCredential(buildDir);
  const storagePassFile = path.join(dir, 'storage-pass');
  fs.writeFileSync(storagePassFile, storage.pass, { mode: 0o600 });

  const serviceArgs = [
    path.join(ROOT, 'tools', 'local_service', 'local_service.py'),
    '--cert', ca.serverCert, '--key', ca.serverKey, '--data', storageRoot,
    '--storage-user', storage.user, '--storage-pass-file', storagePassFile,
  ];
  for (const [email, password] of Object.entries(accounts)) serviceArgs.push('--user', `${email}:${password}`);
  if (options.updaterJson) serviceArgs.push('--updater-json', options.updaterJson);
  if (options.updaterRelease) serviceArgs.push('--updater-release', options.updaterRelease);
  const started = await startChild('/usr/bin/python3', serviceArgs, { stderr }, /^(https:\/\/127\.0\.0\.1:\d+)$/);
  return { dir, ca, remote, storage, child: started.child, url: started.match[1], stop: () => stopChild(started.child) };
}

// The rclone the client is made for, which scripts/setup puts into the project.
const RCLONE = path.join(ROOT, 'deps', 'rclone', 'usr', 'bin', 'rclone');

// Puts `program` from the build into `dir`/bin with the real rclone beside it,
// where the client looks for rclone first.
function programWithRclone(dir, program) {
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  const target = path.join(bin, path.basename(program));
  fs.copyFileSync(program, target);
  fs.rmSync(path.join(bin, 'rclone'), { force: true });
  fs.symlinkSync(RCLONE, path.join(bin, 'rclone'));
  fs.chmodSync(target, 0o755);
  return target;
}

// Starts the service and the bridge under `dir` (made if missing). Options:
// accounts {email: password}, tickMs (the engine's short timings; none for
// the client's own), buildDir, port (of the bridge; 0 = any), stderr; for an
// update offer also those of startService, updaterPubkey (the Base64 of the
// public-key file releases must verify against) and updaterExecutable (the
// file an install replaces; the bridge never replaces itself).
async function startStack(dir, options = {}) {
  const buildDir = options.buildDir ?? path.join(ROOT, 'build');
  const stderr = options.stderr ?? 'inherit';
  const stack = { dir, children: [] };
  stack.stop = async () => {
    const [service, bridge] = stack.children;
    if (bridge && bridge.exitCode === null) {
      // A pass under way finishes on its own: pause, then let its rclone end
      // before the bridge goes, so that nothing is left behind.
      await stack.invoke('pause_sync').catch(() => {});
      const deadline = Date.now() + 15000;
      while (childrenOf(bridge.pid).length > 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    }
    await stopChild(bridge);
    await stopChild(service);
  };

  try {
    const service = await startService(dir, options);
    stack.children.push(service.child);
    Object.assign(stack, { ca: service.ca, remote: service.remote, storage: service.storage, service: service.url });

    // The client looks for rclone beside the program first: the bridge runs
    // from a folder of its own with the real rclone beside it.
    const program = programWithRclone(dir, path.join(buildDir, 'tools', 'test_bridge', 'qvx_test_bridge'));
    const env = { ...process.env, SSL_CERT_FILE: stack.ca.cert };
    if (options.tickMs) env.QVX_TEST_ENGINE_TICK_MS = String(options.tickMs);
    else delete env.QVX_TEST_ENGINE_TICK_MS;
    const bridgeArgs = ['--service', stack.service];
    if (options.port) bridgeArgs.push('--listen', `127.0.0.1:${options.port}`);
    if (options.updaterPubkey) bridgeArgs.push('--updater-pubkey', options.updaterPubkey);
    if (options.updaterExecutable) bridgeArgs.push('--updater-executable', options.updaterExecutable);
    const bridge = await startChild(program, bridgeArgs, { env, stderr },
      /^listening on (http:\/\/127\.0\.0\.1:\d+)$/);
    stack.children.push(bridge.child);
    stack.bridge = bridge.match[1];
    stack.page = stack.bridge + '/app/index.html';
  } catch (err) {
    await stack.stop();
    throw err;
  }

  // A command straight to the native side, outside the page.
  stack.invoke = async (cmd, args = {}) => {
    const response = await fetch(stack.bridge + '/invoke', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ cmd, args }),
    });
    const answer = await response.json();
    if (!answer.ok) throw new Error(answer.error);
    return answer.value;
  };
  // The next answer of the folder picker (null: cancelled).
  stack.queuePicker = async (answer) => {
    const response = await fetch(stack.bridge + '/test/picker', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ answer }),
    });
    if (!response.ok) throw new Error('the picker answer was refused: ' + response.status);
  };
  // How many times the page asked to restart the client.
  stack.restarts = async () => (await fetch(stack.bridge + '/test/restarts')).json();
  return stack;
}

// Runs in the page before its own script: the bridge object of the window,
// over the test bridge's HTTP interface. What would go to the desktop (alerts,
// message boxes) is recorded in window.__e2e; so is each relaunch, which the
// test bridge counts as well.
function installBridge() {
  const record = { alerts: [], messages: [], relaunches: 0 };
  window.__e2e = record;
  window.alert = (text) => {
    record.alerts.push(String(text));
  };

  async function invoke(cmd, args) {
    const response = await fetch('/invoke', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ cmd, args: args ?? {} }),
    });
    const answer = await response.json();
    if (answer.ok) return answer.value;
    throw answer.error;
  }

  const handlers = new Map();
  let source = null;
  function listen(name, handler) {
    if (!source) {
      source = new EventSource('/events');
      source.onmessage = (message) => {
        const { event, payload } = JSON.parse(message.data);
        for (const h of handlers.get(event) ?? []) h({ event, payload });
      };
    }
    if (!handlers.has(name)) handlers.set(name, []);
    handlers.get(name).push(handler);
    return Promise.resolve(() => {
      const list = handlers.get(name);
      const at = list.indexOf(handler);
      if (at >= 0) list.splice(at, 1);
    });
  }

  window.__BRIDGE__ = {
    core: { invoke },
    event: { listen },
    updater: {
      // The native side keeps the offer under `rid`; the page gets an object that installs it.
      check: async () => {
        const offer = await invoke('plugin:updater|check');
        if (offer === null) return null;
        return {
          version: offer.version,
          currentVersion: offer.currentVersion,
          date: offer.date,
          body: offer.body,
          downloadAndInstall: () => invoke('plugin:updater|download_and_install', { rid: offer.rid }),
        };
      },
    },
    process: {
      relaunch: async () => {
        record.relaunches += 1;
        await invoke('plugin:process|restart');
      },
    },
    dialog: {
      message: async (text) => {
        record.messages.push(String(text));
      },
    },
  };
}

module.exports = { ROOT, REMOTE_FOLDER, startService, startStack, programWithRclone, stopChild, childrenOf, installBridge };
