'use strict';

// Figures of the desktop program (printed, never asserted), run by
// `bench/run shell` inside a private session on Xvfb:
//   start-up  exec until the page's start-up calls are done and drawn (the
//             sign-in button turns from its busy, dimmed look to white)
//   memory    PSS of the whole process tree (the program and its WebKit
//             processes) with the page loaded
//   idle CPU  of that tree over 60 s with the window hidden

const childProcess = require('node:child_process');
const fs = require('node:fs');

const h = require('../tests/shell/harness');

const RUNS = Number(process.env.QVX_BENCH_RUNS || 5);
const IDLE_SECONDS = Number(process.env.QVX_BENCH_IDLE_SECONDS || 60);

function descendants(pid) {
  const all = [pid];
  for (let k = 0; k < all.length; k += 1) {
    let children = [];
    try {
      children = fs.readFileSync(`/proc/${all[k]}/task/${all[k]}/children`, 'utf8').trim().split(/\s+/).filter(Boolean);
    } catch (_) {
      // gone meanwhile
    }
    all.push(...children.map(Number));
  }
  return all;
}

function pssKiB(pid) {
  try {
    return Number(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m)[1]);
  } catch (_) {
    return 0;
  }
}

function name(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch (_) {
    return '?';
  }
}

function cpuTicks(pid) {
  try {
    const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return Number(fields[11]) + Number(fields[12]); // utime + stime
  } catch (_) {
    return 0;
  }
}

const PROBE = require('node:path').join(h.ROOT, 'build', 'bench', 'qvx_shell_probe');

// The probe starts the program and watches the X server for the page to be ready.
function startOnce(program) {
  const out = childProcess.execFileSync(PROBE, [program], { encoding: 'utf8', timeout: 70000 });
  const run = JSON.parse(out);
  return { pid: run.pid, main: { id: String(run.window) }, shown: run.shown, seconds: run.ready };
}

async function stop(run) {
  const tree = descendants(run.pid);
  await h.stopPid(run.pid);
  for (const pid of tree) await h.stopPid(pid, 3000);
}

async function main() {
  const { dir, program } = h.programFolder();
  try {
    const times = [];
    const shown = [];
    for (let k = 0; k < RUNS; k += 1) {
      const run = startOnce(program);
      times.push(run.seconds);
      shown.push(run.shown);
      if (k < RUNS - 1) {
        await stop(run);
        continue;
      }
      // The last run stays for the memory and the idle figures.
      await h.sleep(2000);
      const tree = descendants(run.pid);
      let total = 0;
      const parts = tree.map((pid) => {
        const kib = pssKiB(pid);
        total += kib;
        return `${name(pid)} ${(kib / 1024).toFixed(1)}`;
      });
      const summary = (list) => {
        const sorted = [...list].sort((a, b) => a - b);
        return `median ${sorted[Math.floor(sorted.length / 2)].toFixed(2)} s, best ${sorted[0].toFixed(2)} s, ` +
          `worst ${sorted.at(-1).toFixed(2)} s`;
      };
      console.log(`start-up, ${RUNS} runs: exec to the window shown ${summary(shown)}; ` +
        `exec to the start-up calls done and drawn ${summary(times)}`);
      console.log(`PSS of the process tree with the page loaded: ${(total / 1024).toFixed(1)} MB (${parts.join(', ')} MB)`);

      h.requestClose(run.main.id);
      await h.until('the window to hide', () => !h.windowInfo(run.main.id).viewable);
      await h.sleep(2000);
      const hz = Number(childProcess.execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));
      const idleTree = descendants(run.pid);
      const before = idleTree.reduce((sum, pid) => sum + cpuTicks(pid), 0);
      await h.sleep(IDLE_SECONDS * 1000);
      const after = idleTree.reduce((sum, pid) => sum + cpuTicks(pid), 0);
      const percent = (100 * (after - before)) / hz / IDLE_SECONDS;
      const load = fs.readFileSync('/proc/loadavg', 'utf8').split(' ')[0];
      console.log(`CPU of the tree over ${IDLE_SECONDS} s idle, window hidden: ${percent.toFixed(3)} % of one core ` +
        `(${after - before} ticks of 1/${hz} s; load average ${load} on ${require('node:os').cpus().length} cores)`);
      await stop(run);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error('bench shell:', err.message);
  process.exit(1);
});
