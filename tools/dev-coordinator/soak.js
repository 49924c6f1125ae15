#!/usr/bin/env node
// Soak run: many assignments through the development pool and one agent, with mixed outcomes, to
// show that a long run leaves nothing behind. Of every ten documents seven parse normally, one
// makes the engine fail, one is cancelled while it is being parsed and one loses its lease while
// it is being parsed (the agent sees its work superseded; the pool offers it again and the second
// attempt completes). The agent's descriptors, threads and RSS are read from /proc at the start,
// after every 100 assignments and at the end; then leftover engine processes, leftover work
// folders and the history are checked. Prints a Markdown report; exit code 1 when something was
// left behind or the history does not hold exactly one record per assignment.
//   node soak.js [--assignments N] [--slots N] [--lease-seconds N]
//   (INKFOLD_AGENT and INKFOLD_STANDIN name the executables; default build/.)
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { parseArgs } = require('node:util');
const { startPool } = require('./pool');
const { makePdf } = require('./make-pdf');

const repo = path.resolve(__dirname, '../..');
const AGENT = path.resolve(process.env.INKFOLD_AGENT || path.join(repo, 'build/inkfold-agent'));
const STANDIN = path.resolve(process.env.INKFOLD_STANDIN || path.join(repo, 'build/mineru-standin'));
const TERMINAL = new Set(['completed', 'failed', 'cancelled']);
const WARM_UP = 100;

const { values: opts } = parseArgs({
  options: {
    assignments: { type: 'string', default: '1000' },
    slots: { type: 'string', default: '4' },
    'lease-seconds': { type: 'string', default: '6' },
    'slow-page-ms': { type: 'string', default: '1500' },
    keep: { type: 'boolean', default: false },
  },
});
const total = Number(opts.assignments);
const slots = Number(opts.slots);
const leaseSeconds = Number(opts['lease-seconds']);
const slowPageMs = Number(opts['slow-page-ms']);
if (!(total >= 1) || !(slots >= 1) || !(leaseSeconds >= 3) || !(slowPageMs >= 0)) {
  process.stderr.write('soak: --assignments, --slots (>= 1), --lease-seconds (>= 3) and --slow-page-ms must be numbers\n');
  process.exit(2);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'inkfold-soak-'));
const agentDir = path.join(tmp, 'agent');
let pool = null;
let agent = null;

// The documents: the kind decides what the driver does with the assignment.
const slow = [1, 2, 3].map((n) => `Soak page ${n}`);
slow[0] += `\nstandin.delay_ms=${slowPageMs}`;
const DOCUMENTS = {
  ok: makePdf(['Soak document', 'Second page of the soak document']),
  fail: makePdf(['Soak document that fails\nstandin.fail=1', 'never reached']),
  cancel: makePdf(slow),
  supersede: makePdf(slow.map((t) => t + ' ')),
};
const kindOf = (i) => ['fail', 'cancel', 'supersede'][i % 10] || 'ok';

// ---- the agent ----

function startAgent() {
  fs.mkdirSync(agentDir, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(agentDir, 'join.token'), pool.description.join_token + '\n', { mode: 0o600 });
  fs.writeFileSync(path.join(agentDir, 'agent.yaml'), [
    `server_url: ${pool.description.coordinator_url}`,
    'allow_insecure_http: true',
    'join_token_file: join.token',
    'node_name: soak-node',
    'poll_interval: 200ms',
    'engine:',
    `  command: ${STANDIN}`,
    'slots:',
    '  mode: manual',
    `  fixed: ${slots}`,
    '',
  ].join('\n'), { mode: 0o600 });
  const env = { ...process.env, NO_PROXY: '127.0.0.1,localhost', no_proxy: '127.0.0.1,localhost' };
  for (const name of ['http_proxy', 'https_proxy', 'HTTP_PROXY', 'HTTPS_PROXY', 'ALL_PROXY', 'all_proxy']) delete env[name];
  const out = fs.openSync(path.join(tmp, 'agent.log'), 'a');
  const child = spawn(AGENT, ['run', '-config', path.join(agentDir, 'agent.yaml')],
    { cwd: agentDir, env, stdio: ['ignore', out, out], detached: true });
  fs.closeSync(out);
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  agent = { child, exited };
}

async function stopAgent() {
  if (!agent) return null;
  const { child, exited } = agent;
  agent = null;
  try { process.kill(child.pid, 'SIGTERM'); } catch { /* already gone */ }
  const timer = setTimeout(() => { try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ } }, 10000);
  const result = await exited;
  clearTimeout(timer);
  return result;
}

function agentLogTail(lines = 30) {
  try {
    return fs.readFileSync(path.join(tmp, 'agent.log'), 'utf8').split('\n').slice(-lines).join('\n');
  } catch {
    return '';
  }
}

process.on('exit', () => {
  if (agent) { try { process.kill(-agent.child.pid, 'SIGKILL'); } catch { /* gone */ } }
  if (!opts.keep) { try { fs.rmSync(tmp, { recursive: true, force: true, maxRetries: 5 }); } catch { /* best effort */ } }
});
for (const signal of ['SIGINT', 'SIGTERM']) process.once(signal, () => process.exit(130));

// ---- what /proc says ----

function sample(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number((new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status) || [])[1]);
  return { fds: fs.readdirSync(`/proc/${pid}/fd`).length, threads: field('Threads'), rssKiB: field('VmRSS') };
}

// Processes running the stand-in engine's executable, whoever started them.
function engineProcesses() {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (fs.readlinkSync(`/proc/${entry}/exe`) === STANDIN) found.push(Number(entry));
    } catch { /* gone, or not ours to read */ }
  }
  return found;
}

function readHistory() {
  try {
    return JSON.parse(fs.readFileSync(path.join(agentDir, 'agent-history.json'), 'utf8'));
  } catch {
    return [];
  }
}

async function waitFor(what, predicate, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (agent && agent.child.exitCode !== null) throw new Error(`the agent exited while waiting for ${what}\n${agentLogTail()}`);
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}\n${agentLogTail()}`);
    await sleep(100);
  }
}

// ---- the run ----

async function main() {
  pool = await startPool({ dir: path.join(tmp, 'pool'), leaseSeconds, maxSlots: slots });
  const coordinator = pool.coordinator;
  startAgent();
  const pid = agent.child.pid;
  await waitFor('the agent to register', () => coordinator.nodes.size > 0, 30000);
  await sleep(2000);
  const samples = [{ at: 'start (registered, no work yet)', ...sample(pid) }];
  let peak = { ...samples[0] };

  const started = Date.now();
  const kinds = new Map();
  for (let i = 0; i < total; ++i) {
    const kind = kindOf(i);
    const a = await coordinator.submit({ filename: `soak-${String(i).padStart(4, '0')}.pdf`, bytes: DOCUMENTS[kind] });
    kinds.set(a.id, kind);
  }

  const acted = new Set();
  let nextMark = Math.min(WARM_UP, total);
  const deadline = Date.now() + Math.max(600, total * 3) * 1000;
  for (;;) {
    let finished = 0;
    for (const a of coordinator.assignments.values()) {
      if (TERMINAL.has(a.status)) { ++finished; continue; }
      const kind = kinds.get(a.id);
      if (a.status !== 'running' || acted.has(a.id) || !a.progress) continue;
      if (kind === 'cancel') {
        coordinator.cancel(a.id);
        acted.add(a.id);
      } else if (kind === 'supersede' && a.attempt === 1) {
        coordinator.expire(a.id);
        acted.add(a.id);
      }
    }
    const now = sample(pid);
    for (const key of ['fds', 'threads', 'rssKiB']) peak[key] = Math.max(peak[key], now[key]);
    // One row per hundred finished assignments (the first is the warm-up mark).
    while (finished >= nextMark && nextMark < total) {
      samples.push({ at: `after ${nextMark} assignments`, ...now });
      nextMark += WARM_UP;
    }
    if (finished === total) break;
    if (agent.child.exitCode !== null) throw new Error(`the agent exited during the run\n${agentLogTail()}`);
    if (Date.now() > deadline) throw new Error(`only ${finished} of ${total} assignments finished in time\n${agentLogTail()}`);
    await sleep(100);
  }
  const runSeconds = (Date.now() - started) / 1000;
  // The last history record is written after the coordinator has heard the outcome.
  await waitFor('the history to catch up', () => readHistory().length >= total, 30000).catch(() => null);
  await waitFor('the work folders to go', () => !fs.existsSync(path.join(agentDir, 'work')) ||
    fs.readdirSync(path.join(agentDir, 'work')).length === 0, 30000).catch(() => null);
  await sleep(2000);
  samples.push({ at: `after ${total} assignments (idle again)`, ...sample(pid) });

  const engines = engineProcesses();
  const workDir = path.join(agentDir, 'work');
  const leftoverWork = fs.existsSync(workDir) ? fs.readdirSync(workDir) : [];
  const history = readHistory();
  const historyIDs = new Set(history.map((r) => r.assignment_id));

  // Outcomes as the coordinator ended them, and as the agent recorded them.
  const outcomes = {};
  const attempts = { total: 0 };
  let mismatched = 0;
  const recorded = new Map(history.map((r) => [r.assignment_id, r.status]));
  for (const a of coordinator.assignments.values()) {
    const key = `${kinds.get(a.id)} -> ${a.status}`;
    outcomes[key] = (outcomes[key] || 0) + 1;
    attempts.total += a.attempt;
    if (a.attempt > 0 && recorded.get(a.id) !== a.status) ++mismatched;
  }
  const leases = coordinator.assignments.size;
  const exit = await stopAgent();

  const mib = (kib) => (kib / 1024).toFixed(1);
  const lines = [];
  lines.push(`Soak: ${total} assignments, ${slots} slots, lease ${leaseSeconds} s, ${runSeconds.toFixed(0)} s, ` +
    `${attempts.total} attempts (${new Date().toISOString()})`, '');
  lines.push('| When | File descriptors | Threads | RSS |', '|---|---:|---:|---:|');
  for (const s of samples) lines.push(`| ${s.at} | ${s.fds} | ${s.threads} | ${mib(s.rssKiB)} MiB |`);
  lines.push(`| peak during the run | ${peak.fds} | ${peak.threads} | ${mib(peak.rssKiB)} MiB |`, '');
  lines.push('| Document kind -> final status | Assignments |', '|---|---:|');
  for (const key of Object.keys(outcomes).sort()) lines.push(`| ${key} | ${outcomes[key]} |`);
  lines.push('');
  lines.push('| Check | Result | Target |', '|---|---:|---|');
  lines.push(`| engine processes left | ${engines.length} | 0 |`);
  lines.push(`| work folders left | ${leftoverWork.length} | 0 |`);
  lines.push(`| history records | ${history.length} (${historyIDs.size} assignments) | ${leases}, one per assignment |`);
  lines.push(`| history status differs from the coordinator's | ${mismatched} | 0 |`);
  lines.push(`| agent exit after SIGTERM | ${exit ? (exit.signal || exit.code) : '?'} | 0 |`);
  process.stdout.write(lines.join('\n') + '\n');

  const end = samples[samples.length - 1];
  const warm = samples[1] || end;
  const problems = [];
  if (engines.length) problems.push(`engine processes left: ${engines.join(' ')}`);
  if (leftoverWork.length) problems.push(`work folders left: ${leftoverWork.slice(0, 5).join(' ')}`);
  if (history.length !== leases || historyIDs.size !== leases) problems.push('history does not hold one record per assignment');
  if (mismatched) problems.push(`${mismatched} history records disagree with the coordinator`);
  if (end.fds > warm.fds || end.threads > warm.threads) problems.push('descriptors or threads grew after the warm-up');
  if (!exit || exit.code !== 0) problems.push(`the agent did not stop cleanly (${JSON.stringify(exit)})`);
  if (problems.length) {
    process.stdout.write(`\nPROBLEMS:\n- ${problems.join('\n- ')}\n--- agent log (tail) ---\n${agentLogTail()}\n`);
    process.exitCode = 1;
  }
}

main()
  .catch((err) => {
    process.stderr.write(`soak: ${err.stack || err}\n`);
    process.exitCode = 1;
  })
  .finally(async () => {
    await stopAgent().catch(() => null);
    if (pool) await pool.stop().catch(() => null);
  });
