'use strict';

// Figures of the desktop program beside a bare WebKitGTK window of the same
// size and view settings (build/bench/qvx_bench_minimal_window), printed, never
// asserted; run by `bench/run shell` inside a private session on Xvfb. The two
// are started alternately, never side by side, and every figure is printed for
// both with their ratio:
//   start-up    exec until the window is shown, and until the page is ready
//               (the program: its start-up calls done and drawn, the sign-in
//               button turned from its busy, dimmed look to white; the bare
//               window: its page's white button drawn)
//   memory      PSS of the process tree with the page loaded, split by process,
//               and USS (what no other process shares)
//   CPU         of the tree over CPU_SECONDS: the window shown on the still
//               sign-in view, then hidden (after the first HIDING_SECONDS,
//               measured apart); and, signed in against the local
//               service, shown on the "Synced" status view (the engine's passes
//               every 15 s included, and told apart)
// with the wake-ups (context switches) per second of each process and of its
// busiest threads, which say where the CPU goes when the figures are small and
// the machine is busy: absolute CPU moves with the load, the same-run ratio
// and the wake-up counts much less.

const childProcess = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const h = require('../tests/shell/harness');
const { startService } = require('../tools/local_service/stack');

const RUNS = Number(process.env.QVX_BENCH_RUNS || 5);
const CPU_SECONDS = Number(process.env.QVX_BENCH_IDLE_SECONDS || 60);
const SETTLE_MS = 3000;
// A page that has just been hidden is cleaned up by WebKit for a while (its
// backing store released, a garbage collection); this span is measured apart.
const HIDING_SECONDS = Number(process.env.QVX_BENCH_HIDING_SECONDS || 30);
const BENCH = path.join(h.ROOT, 'build', 'bench');
const PROBE = path.join(BENCH, 'qvx_shell_probe');
const X_CLOSE = path.join(h.ROOT, 'build', 'qvx_x_close');
const SHOTS = path.join(h.ROOT, 'test-artifacts', 'bench');
const HZ = Number(childProcess.execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));

const EMAIL = 'bench@example.com';
const PASSWORD = 'bench password';

// --- /proc ------------------------------------------------------------------------

function read(file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch (_) {
    return null; // gone meanwhile
  }
}

function descendants(pid) {
  const all = [pid];
  for (let k = 0; k < all.length; k += 1) {
    const children = (read(`/proc/${all[k]}/task/${all[k]}/children`) ?? '').trim().split(/\s+/).filter(Boolean);
    all.push(...children.map(Number));
  }
  return all;
}

// Fields of a stat line after the name, which may hold spaces and brackets.
function statFields(text) {
  return text.slice(text.lastIndexOf(') ') + 2).split(' ');
}

function comm(file) {
  return (read(file) ?? '?').trim();
}

// CPU time and context switches of every process of the tree and of each of its
// threads. The time is the scheduler's own count in nanoseconds (schedstat):
// the tick counts of stat charge a whole 1/100 s to whatever runs at a tick,
// too coarse for a process that wakes for microseconds a few times a second.
function snapshot(pids) {
  const processes = new Map();
  for (const pid of pids) {
    const stat = read(`/proc/${pid}/stat`);
    if (stat === null) continue;
    const f = statFields(stat);
    const entry = {
      name: comm(`/proc/${pid}/comm`),
      start: f[19],
      reaped: Number(f[13]) + Number(f[14]), // children waited for: the engine's rclone passes
      threads: new Map(),
    };
    let tids = [];
    try {
      tids = fs.readdirSync(`/proc/${pid}/task`);
    } catch (_) {
      continue;
    }
    for (const tid of tids) {
        const status = read(`/proc/${pid}/task/${tid}/status`);
      if (status === null) continue;
      const switches = (name) => Number((status.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm')) ?? [0, 0])[1]);
      entry.threads.set(tid, {
        name: comm(`/proc/${pid}/task/${tid}/comm`),
        ns: Number((read(`/proc/${pid}/task/${tid}/schedstat`) ?? '0').split(' ')[0]),
        switches: switches('voluntary_ctxt_switches') + switches('nonvoluntary_ctxt_switches'),
      });
    }
    processes.set(pid, entry);
  }
  return processes;
}

// What the tree did between two snapshots: processes that lived through the
// whole span, and the CPU of children reaped meanwhile.
function difference(before, after, seconds) {
  const processes = [];
  let reaped = 0;
  for (const [pid, b] of before) {
    const a = after.get(pid);
    if (!a || a.start !== b.start) continue;
    reaped += a.reaped - b.reaped;
    const threads = [];
    for (const [tid, bt] of b.threads) {
      const at = a.threads.get(tid);
      if (at) threads.push({ name: bt.name, ns: at.ns - bt.ns, switches: at.switches - bt.switches });
    }
    threads.sort((x, y) => y.switches - x.switches || y.ns - x.ns);
    processes.push({
      name: b.name,
      ns: threads.reduce((sum, t) => sum + t.ns, 0),
      switches: threads.reduce((sum, t) => sum + t.switches, 0),
      threads,
    });
  }
  const ns = processes.reduce((sum, p) => sum + p.ns, 0);
  return {
    percent: (100 * ns) / 1e9 / seconds,
    reapedPercent: (100 * reaped) / HZ / seconds,
    wakeups: processes.reduce((sum, p) => sum + p.switches, 0) / seconds,
    processes,
    seconds,
  };
}

async function measureCpu(pid, seconds = CPU_SECONDS) {
  const tree = descendants(pid);
  const before = snapshot(tree);
  await h.sleep(seconds * 1000);
  return difference(before, snapshot(tree), seconds);
}

function memory(pid) {
  const parts = [];
  for (const member of descendants(pid)) {
    const rollup = read(`/proc/${member}/smaps_rollup`);
    if (rollup === null) continue;
    const kib = (name) => Number((rollup.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm')) ?? [0, 0])[1]);
    parts.push({ name: comm(`/proc/${member}/comm`), pss: kib('Pss'), uss: kib('Private_Clean') + kib('Private_Dirty') });
  }
  // bwrap and the D-Bus proxy of the sandbox are a few hundred kB; they are in the totals.
  return {
    pss: parts.reduce((sum, p) => sum + p.pss, 0) / 1024,
    uss: parts.reduce((sum, p) => sum + p.uss, 0) / 1024,
    parts: parts.filter((p) => p.pss >= 1024),
  };
}

// --- The two subjects ---------------------------------------------------------------

async function stopTree(pid) {
  const tree = descendants(pid);
  await h.stopPid(pid);
  for (const member of tree) await h.stopPid(member, 3000);
}

// The probe starts the subject and watches the X server for its window and page.
function startProbed(subject, env = process.env) {
  const out = childProcess.execFileSync(PROBE, [subject.program, subject.windowClass], { encoding: 'utf8', timeout: 70000, env });
  const run = JSON.parse(out);
  if (run.ready === null) throw new Error(`${subject.name}: the page was not ready within 60 s`);
  return { pid: run.pid, window: String(run.window), shown: run.shown, ready: run.ready };
}

// A window that went away meanwhile answers nothing; the figures that follow say so.
function requestClose(window) {
  try {
    childProcess.execFileSync(X_CLOSE, [window], { stdio: 'ignore', timeout: 10000 });
  } catch (_) {
    // gone meanwhile
  }
}

async function hide(window) {
  requestClose(window);
  await h.until('the window to hide', () => !(h.windowInfo(window)?.viewable ?? false));
}

function screenshot(window, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  const file = path.join(SHOTS, name + '.png');
  try {
    h.tool('import', ['-window', window, file], 20000);
    return file;
  } catch (_) {
    return null;
  }
}

// --- Printing -------------------------------------------------------------------------

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
const ratio = (a, b) => (b > 0 ? (a / b).toFixed(2) : 'n/a');

function line(what, program, minimal, unit, digits = 2) {
  console.log(`${what}: program ${program.toFixed(digits)} ${unit}, minimal window ${minimal.toFixed(digits)} ${unit}, ` +
    `ratio ${ratio(program, minimal)}`);
}

function describeCpu(who, cpu) {
  console.log(`    ${who}: ${cpu.percent.toFixed(3)} % of one core, ${cpu.wakeups.toFixed(1)} wake-ups/s` +
    (cpu.reapedPercent > 0 ? `; the engine's rclone passes besides: ${cpu.reapedPercent.toFixed(3)} %` : ''));
  for (const p of cpu.processes.filter((x) => x.ns > 0 || x.switches > 0)) {
    const busiest = p.threads.filter((t) => t.switches > 0).slice(0, 5)
      .map((t) => `${t.name} ${(t.switches / cpu.seconds).toFixed(1)}/s ${((100 * t.ns) / 1e9 / cpu.seconds).toFixed(3)} %`)
      .join(', ');
    console.log(`      ${p.name}: ${((100 * p.ns) / 1e9 / cpu.seconds).toFixed(3)} %, ` +
      `${(p.switches / cpu.seconds).toFixed(1)} wake-ups/s (${busiest || 'no thread woke'})`);
  }
}

function cpuLine(what, program, minimal) {
  line(`CPU over ${program.seconds} s, ${what}`, program.percent, minimal.percent, '% of one core', 3);
  describeCpu('program', program);
  describeCpu('minimal window', minimal);
}

function memoryLine(program, minimal) {
  const parts = (m) => m.parts.map((p) => `${p.name} ${(p.pss / 1024).toFixed(1)}/${(p.uss / 1024).toFixed(1)}`).join(', ');
  line(`PSS of the tree with the page loaded, median of ${RUNS}`, program.pss, minimal.pss, 'MB', 1);
  console.log(`    difference ${(program.pss - minimal.pss).toFixed(1)} MB PSS; USS program ${program.uss.toFixed(1)} MB, ` +
    `minimal window ${minimal.uss.toFixed(1)} MB, difference ${(program.uss - minimal.uss).toFixed(1)} MB`);
  console.log(`    PSS/USS by process, MB: program ${parts(program)}; minimal window ${parts(minimal)}`);
}

// --- The runs -------------------------------------------------------------------------

// Start-up and memory over RUNS alternating starts of each; the last start of
// each stays for the sign-in view shown and then hidden.
async function signInView(subjects) {
  const figures = new Map(subjects.map((s) => [s.name, { shown: [], ready: [], memory: [], cpuShown: null, cpuHiding: null, cpuHidden: null }]));
  for (let k = 0; k < RUNS; k += 1) {
    const order = k % 2 === 0 ? subjects : [...subjects].reverse();
    for (const subject of order) {
      const f = figures.get(subject.name);
      const run = startProbed(subject);
      try {
        f.shown.push(run.shown);
        f.ready.push(run.ready);
        await h.sleep(SETTLE_MS);
        f.memory.push(memory(run.pid));
        if (k === RUNS - 1) {
          if (subject.name === 'program') screenshot(run.window, 'sign-in');
          f.cpuShown = await measureCpu(run.pid);
          await hide(run.window);
          f.cpuHiding = await measureCpu(run.pid, HIDING_SECONDS);
          f.cpuHidden = await measureCpu(run.pid);
        }
      } finally {
        await stopTree(run.pid);
      }
    }
  }
  return figures;
}

function medianMemory(list) {
  const middle = median(list.map((m) => m.pss));
  return list.find((m) => m.pss === middle);
}

// Signs in once through the page's own commands (WebDriver, which a test build
// allows), so that later starts resume the session and sync.
async function signInOnce(program, env, folder) {
  const session = await h.Session.start(program, { env });
  try {
    await session.waitBooted();
    const login = await session.invoke('login', { username: EMAIL, password: PASSWORD });
    if (!login.ok || login.ok.ok !== true) throw new Error('sign-in failed: ' + JSON.stringify(login));
    for (const [cmd, args] of [['remember_user', { username: EMAIL }], ['choose_sync_folder', { path: folder }]]) {
      const answer = await session.invoke(cmd, args);
      if ('error' in answer) throw new Error(`${cmd} failed: ${answer.error}`);
    }
  } finally {
    await session.stop();
  }
}

// The status dot (9 px at 20 px from the left, beside the status line under
// the header) is drawn in the synced green.
function showsSynced(window) {
  const file = screenshot(window, 'status-probe');
  if (file === null) return false;
  const column = h.tool('convert', [file, '-crop', '1x60+24+60', '-depth', '8', 'txt:-']);
  return [...column.matchAll(/\((\d+),(\d+),(\d+)/g)].some(([, r, g, b]) =>
    Math.abs(r - 0x40) < 12 && Math.abs(g - 0x91) < 12 && Math.abs(b - 0x6c) < 12);
}

async function statusView(subjects, dir) {
  const serviceLog = path.join(dir, 'service.log');
  const service = await startService(path.join(dir, 'service'), {
    accounts: { [EMAIL]: PASSWORD },
    stderr: fs.openSync(serviceLog, 'a'),
  });
  try {
    const env = { ...process.env, SSL_CERT_FILE: service.ca.cert, QVX_TEST_SERVICE: service.url };
    delete env.QVX_TEST_ENGINE_TICK_MS; // the client's own waits: a pass every 15 s
    const folder = path.join(os.homedir(), 'QVX Bench Folder');
    fs.mkdirSync(folder, { recursive: true });
    fs.writeFileSync(path.join(folder, 'a file.txt'), 'synced by the benchmark\n');
    const program = subjects.find((s) => s.name === 'program');
    await signInOnce(program.program, env, folder);

    const figures = new Map();
    for (const subject of subjects) {
      if (subject.name === 'program') {
        const child = h.startProgram(subject.program, { env });
        try {
          const main = await h.until('the program\'s window', () =>
            h.clientWindows().find((w) => w.viewable && w.width === 380 && h.windowPid(w.id) === child.pid), 30000);
          await h.until('"Synced" to be drawn', () => showsSynced(main.id), 120000).catch((err) => {
            err.message += '\n--- service:\n' + (read(serviceLog) ?? '');
            throw err;
          });
          await h.sleep(SETTLE_MS);
          screenshot(main.id, 'synced');
          figures.set(subject.name, await measureCpu(child.pid));
        } finally {
          await stopTree(child.pid);
        }
      } else {
        const run = startProbed(subject);
        try {
          await h.sleep(SETTLE_MS);
          figures.set(subject.name, await measureCpu(run.pid));
        } finally {
          await stopTree(run.pid);
        }
      }
    }
    return figures;
  } finally {
    await service.stop();
  }
}

async function main() {
  const { dir, program } = h.programFolder(process.env.QVX_BENCH_PROGRAM || undefined);
  try {
    const subjects = [
      { name: 'program', program, windowClass: h.APP_ID },
      { name: 'minimal', program: path.join(BENCH, 'qvx_bench_minimal_window'), windowClass: 'qvx-bench-minimal-window' },
    ];
    const load = () => `load average ${fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')} ` +
      `on ${os.cpus().length} cores`;
    console.log(`shell benchmark: ${RUNS} alternating starts of each, CPU over ${CPU_SECONDS} s; ${load()}`);

    const signIn = await signInView(subjects);
    const p = signIn.get('program');
    const m = signIn.get('minimal');
    line(`exec to the window shown, median of ${RUNS}`, median(p.shown), median(m.shown), 's');
    line(`exec to the page ready, median of ${RUNS}`, median(p.ready), median(m.ready), 's');
    console.log(`    program ready ${p.ready.map((x) => x.toFixed(2)).join(' ')} s; minimal window ${m.ready.map((x) => x.toFixed(2)).join(' ')} s`);
    memoryLine(medianMemory(p.memory), medianMemory(m.memory));
    cpuLine('window shown on the still sign-in view', p.cpuShown, m.cpuShown);
    cpuLine('window just hidden (WebKit cleaning up the hidden page)', p.cpuHiding, m.cpuHiding);
    cpuLine(`window hidden, from ${HIDING_SECONDS} s after it was hidden`, p.cpuHidden, m.cpuHidden);

    // The program's tree here includes the engine, which runs a bisync pass every 15 s.
    const status = await statusView(subjects, dir);
    cpuLine('window shown on the "Synced" status view (the program signed in and syncing)',
      status.get('program'), status.get('minimal'));
    console.log(`shell benchmark done; ${load()}; screenshots in ${path.relative(h.ROOT, SHOTS)}/`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error('bench shell:', err.stack || err.message);
  process.exit(1);
});
