// End-to-end: the real agent executable with the stand-in engine against the development pool
// (coordinator + s3rver behind the signature check), all on 127.0.0.1. Results are read back
// from the store and compared with what the stand-in engine makes of the same document.
//   INKFOLD_AGENT=build/inkfold-agent INKFOLD_STANDIN=build/mineru-standin node --test test/
'use strict';

const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const { after, before, describe, test } = require('node:test');
const { startPool } = require('../pool');
const { makePdf } = require('../make-pdf');

const repo = path.resolve(__dirname, '../../..');
const AGENT = path.resolve(process.env.INKFOLD_AGENT || path.join(repo, 'build/inkfold-agent'));
const STANDIN = path.resolve(process.env.INKFOLD_STANDIN || path.join(repo, 'build/mineru-standin'));
// The emulator of the published MinerU: `mineru` and, next to it, `mineru-api`.
const PUBLISHED = path.resolve(process.env.INKFOLD_PUBLISHED_MINERU || path.join(repo, 'build/tools/mineru-published/mineru'));
const PUBLISHED_API = path.join(path.dirname(PUBLISHED), 'mineru-api');
const MiB = 1024 * 1024;
const LEASE_SECONDS = 3;  // the agent renews every second after registering

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const sha256 = (b) => crypto.createHash('sha256').update(b).digest('hex');

let tmp;
let pool;
let agent;  // {child, log, exited}
const agentDir = () => path.join(tmp, 'agent');

// ---- the agent process ----

// `engine` adds lines under `engine:` (indented by two spaces) after the command.
function writeAgentConfig({ command = STANDIN, engine = [] } = {}) {
  fs.mkdirSync(agentDir(), { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(agentDir(), 'join.token'), pool.description.join_token + '\n', { mode: 0o600 });
  fs.writeFileSync(path.join(agentDir(), 'agent.yaml'), [
    `server_url: ${pool.description.coordinator_url}`,
    'allow_insecure_http: true',
    'join_token_file: join.token',
    'node_name: e2e-node',
    'poll_interval: 200ms',
    'engine:',
    `  command: ${command}`,
    ...engine,
    'slots:',
    '  mode: manual',
    '  fixed: 2',
    '',
  ].join('\n'), { mode: 0o600 });
}

function startAgent() {
  const env = { ...process.env, NO_PROXY: '127.0.0.1,localhost', no_proxy: '127.0.0.1,localhost' };
  for (const name of ['http_proxy', 'https_proxy', 'HTTP_PROXY', 'HTTPS_PROXY', 'ALL_PROXY', 'all_proxy']) delete env[name];
  const logFile = path.join(tmp, 'agent.log');
  const out = fs.openSync(logFile, 'a');
  // A process group of its own: killing it takes the engine's processes along.
  const child = spawn(AGENT, ['run', '-config', path.join(agentDir(), 'agent.yaml')],
    { cwd: agentDir(), env, stdio: ['ignore', out, out], detached: true });
  fs.closeSync(out);
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  agent = { child, logFile, exited };
  return agent;
}

function agentLog() {
  try {
    return fs.readFileSync(path.join(tmp, 'agent.log'), 'utf8');
  } catch {
    return '';
  }
}

async function stopAgent(signal = 'SIGTERM') {
  if (!agent) return null;
  const { child, exited } = agent;
  agent = null;
  if (child.exitCode === null && child.signalCode === null) {
    try {
      process.kill(-child.pid, signal);
    } catch { /* already gone */ }
  }
  const timer = setTimeout(() => { try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ } }, 8000);
  const result = await exited;
  clearTimeout(timer);
  return result;
}

// Whatever ends this process (a failure, the time limit's signal) ends the agent with it.
process.on('exit', () => {
  if (agent) {
    try { process.kill(-agent.child.pid, 'SIGKILL'); } catch { /* already gone */ }
  }
  // An engine run of the killed agent may still be writing its output (it has a process group of
  // its own); it stops once its folder is gone.
  try {
    if (tmp && !process.env.INKFOLD_E2E_KEEP) fs.rmSync(tmp, { recursive: true, force: true, maxRetries: 5 });
  } catch { /* nothing more to do on the way out */ }
});
for (const signal of ['SIGINT', 'SIGTERM']) process.once(signal, () => process.exit(1));

// ---- waiting and inspecting ----

async function waitFor(what, predicate, timeoutMs = 60000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (agent && agent.child.exitCode !== null) {
      throw new Error(`agent exited (${agent.child.exitCode}) while waiting for ${what}\n--- agent log ---\n${agentLog()}`);
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}\n--- agent log (tail) ---\n` +
        agentLog().split('\n').slice(-30).join('\n'));
    }
    await sleep(50);
  }
}

const assignment = (id) => pool.coordinator.assignments.get(id);
const events = (id, type) => assignment(id).events.filter((e) => !type || e.type === type);

async function waitStatus(id, status, timeoutMs) {
  await waitFor(`${id} to be ${status}`, () => {
    const a = assignment(id);
    if (['completed', 'failed', 'cancelled'].includes(a.status) && a.status !== status) {
      throw new Error(`${id} ended ${a.status} (${a.errorCode}: ${a.error}), expected ${status}\n` +
        JSON.stringify(a.events, null, 1) + '\n--- agent log ---\n' + agentLog());
    }
    return a.status === status;
  }, timeoutMs);
}

async function submit(name, pages, options = {}) {
  const bytes = makePdf(pages, { paddingBytes: options.paddingBytes || 0 });
  const file = path.join(tmp, 'docs', name);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, bytes);
  const a = await pool.coordinator.submit({ filename: name, bytes, throttle: options.throttle || 0,
    wrongDigestOnce: options.wrongDigestOnce || false });
  return { id: a.id, file };
}

// The files of a zip archive (central directory, stored or deflated entries).
function readZip(buffer) {
  let end = buffer.length - 22;
  while (end >= 0 && buffer.readUInt32LE(end) !== 0x06054b50) end--;
  assert.ok(end >= 0, 'zip has no end of central directory');
  const count = buffer.readUInt16LE(end + 10);
  let at = buffer.readUInt32LE(end + 16);
  const files = new Map();
  for (let i = 0; i < count; i++) {
    assert.equal(buffer.readUInt32LE(at), 0x02014b50, 'bad central directory entry');
    const method = buffer.readUInt16LE(at + 10);
    const compressed = buffer.readUInt32LE(at + 20);
    const nameLength = buffer.readUInt16LE(at + 28);
    const skip = buffer.readUInt16LE(at + 30) + buffer.readUInt16LE(at + 32);
    const local = buffer.readUInt32LE(at + 42);
    const name = buffer.subarray(at + 46, at + 46 + nameLength).toString('utf8');
    assert.notEqual(compressed, 0xffffffff, 'zip64 entries are not expected here');
    const dataAt = local + 30 + buffer.readUInt16LE(local + 26) + buffer.readUInt16LE(local + 28);
    const data = buffer.subarray(dataAt, dataAt + compressed);
    files.set(name, method === 8 ? zlib.inflateRawSync(data) : Buffer.from(data));
    at += 46 + nameLength + skip;
  }
  return files;
}

// What the stand-in engine makes of a document when run by hand: every output file by its
// path relative to the output folder.
function standinOutput(file) {
  const out = fs.mkdtempSync(path.join(tmp, 'expected-'));
  execFileSync(STANDIN, ['-p', file, '-o', out, '-m', 'auto', '--progress-jsonl'], { stdio: 'ignore' });
  const files = new Map();
  const walk = (dir, rel) => {
    for (const name of fs.readdirSync(dir).sort()) {
      const full = path.join(dir, name);
      const r = rel ? `${rel}/${name}` : name;
      if (fs.statSync(full).isDirectory()) walk(full, r);
      else files.set(r, fs.readFileSync(full));
    }
  };
  walk(out, '');
  return files;
}

async function readObject(key) {
  const chunks = [];
  for await (const chunk of await pool.store.read(key)) chunks.push(chunk);
  return Buffer.concat(chunks);
}

// Reads the results back from the store and compares them with the stand-in's own output.
async function checkResults(id, file) {
  const a = assignment(id);
  assert.equal(a.status, 'completed');
  const byType = Object.fromEntries(a.artifacts.map((x) => [x.type, x]));
  assert.deepEqual(Object.keys(byType).sort(), ['markdown', 'raw_archive', 'structured_json']);
  const expected = standinOutput(file);
  const stem = path.basename(file, '.pdf');
  const stored = {};
  for (const [type, art] of Object.entries(byType)) {
    stored[type] = await readObject(art.object_key);
    assert.equal(stored[type].length, art.size, `${id} ${type}: size`);
    assert.equal(sha256(stored[type]), art.sha256, `${id} ${type}: SHA-256`);
  }
  assert.deepEqual(stored.markdown, expected.get(`${stem}/auto/${stem}.md`), `${id}: Markdown differs`);
  assert.deepEqual(stored.structured_json, expected.get(`${stem}/auto/${stem}_content_list.json`), `${id}: content list differs`);
  const zipped = readZip(stored.raw_archive);
  assert.deepEqual([...zipped.keys()].sort(), [...expected.keys()].sort(), `${id}: archive members`);
  for (const [name, bytes] of expected) assert.ok(zipped.get(name).equals(bytes), `${id}: archive member ${name} differs`);
  return { stored, zipped };
}

const workDir = (id) => path.join(agentDir(), 'work', id);

// ---- the pool for the whole file ----

before(async () => {
  for (const [what, file] of [['agent', AGENT], ['stand-in engine', STANDIN], ['published MinerU emulator', PUBLISHED]]) {
    assert.ok(fs.existsSync(file), `${what} not built: ${file} (set INKFOLD_AGENT / INKFOLD_STANDIN / INKFOLD_PUBLISHED_MINERU)`);
  }
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'inkfold-e2e-'));
  pool = await startPool({ dir: path.join(tmp, 'pool'), leaseSeconds: LEASE_SECONDS, maxSlots: 2, partSize: 8 * MiB });
  writeAgentConfig();
  startAgent();
  await waitFor('the agent to register and heartbeat', () => [...pool.coordinator.nodes.values()].some((n) => n.lastHeartbeatAt));
});

after(async () => {
  await stopAgent();
  if (pool) await pool.stop();
  if (tmp && !process.env.INKFOLD_E2E_KEEP) fs.rmSync(tmp, { recursive: true, force: true });
  else if (tmp) process.stdout.write(`# kept ${tmp}\n`);
});

describe('agent against the development pool', () => {
  test('several documents run through two slots, and a refused PUT is asked for again', async () => {
    const docs = [];
    for (let i = 1; i <= 4; i++) {
      docs.push(await submit(`report-${i}.pdf`, [`Report ${i} page one standin.delay_ms=300`, `Report ${i} page two`,
        `Report ${i} page three`], { wrongDigestOnce: i === 3 }));
    }
    for (const d of docs) await waitStatus(d.id, 'completed', 90000);
    for (const d of docs) await checkResults(d.id, d.file);

    // At most two leases at any moment, and two were used at once.
    const marks = docs.flatMap((d) => [
      { at: events(d.id, 'claimed')[0].at, step: 1 },
      { at: events(d.id, 'completed')[0].at, step: -1 },
    ]).sort((x, y) => x.at - y.at || x.step - y.step);
    let running = 0;
    let most = 0;
    for (const m of marks) most = Math.max(most, (running += m.step));
    assert.equal(most, 2, 'documents did not run two at a time');

    // The URL signed for another digest was refused by the store and the agent asked again.
    const faulty = docs[2].id;
    assert.equal(events(faulty, 'signed_wrong_digest').length, 1);
    const refused = pool.store.log.filter((e) => e.method === 'PUT' && e.key.startsWith(`results/${faulty}/`) && e.status === 403);
    assert.equal(refused.length, 1, 'the PUT with the unsigned digest was not refused');
    assert.equal(events(faulty, 'claimed').length, 1, 'the refused PUT should not have cost the attempt');
  });

  test('a 40 MiB result goes up by multipart with the store\'s ETags', async () => {
    const doc = await submit('big.pdf', [`Large output standin.pad_bytes=${40 * MiB}`, 'second page']);
    await waitStatus(doc.id, 'completed', 120000);
    const { stored, zipped } = await checkResults(doc.id, doc.file);
    assert.ok(stored.raw_archive.length >= 40 * MiB, 'archive is smaller than its padding');
    assert.equal(zipped.get('big/auto/images/padding.bin').length, 40 * MiB);
    const parts = Math.ceil(stored.raw_archive.length / (8 * MiB));
    assert.deepEqual(events(doc.id, 'multipart_completed').map((e) => [e.result_type, e.parts]), [['raw_archive', parts]]);
    const partPuts = pool.store.log.filter((e) => e.method === 'PUT' && e.key.startsWith(`results/${doc.id}/`) && e.part_number);
    assert.deepEqual(partPuts.map((e) => [e.part_number, e.status]), Array.from({ length: parts }, (_, i) => [i + 1, 200]));
  });

  test('a cancellation during parsing stops the engine and is acknowledged', async () => {
    const pages = Array.from({ length: 8 }, (_, i) => (i === 0 ? 'Slow document standin.delay_ms=1500' : `page ${i + 1}`));
    const doc = await submit('slow-cancel.pdf', pages);
    await waitFor('parsing progress', () => events(doc.id, 'progress').some((e) => e.phase === 'parsing' && e.percent > 10));
    pool.coordinator.cancel(doc.id);
    await waitStatus(doc.id, 'cancelled', 30000);
    assert.equal(events(doc.id, 'cancel_acknowledged').length, 1, 'the agent did not acknowledge the cancellation');
    assert.equal(events(doc.id, 'failed').length, 0, 'a cancelled assignment must not be reported as failed');
    await waitFor('the cancelled work folder to be removed', () => !fs.existsSync(workDir(doc.id)), 10000);

    const next = await submit('after-cancel.pdf', ['Still working after a cancellation']);
    await waitStatus(next.id, 'completed', 60000);
    await checkResults(next.id, next.file);
  });

  test('a superseded lease is dropped, and the assignment is done again under a new lease', async () => {
    const pages = Array.from({ length: 5 }, (_, i) => (i === 0 ? 'Contested document standin.delay_ms=1000' : `page ${i + 1}`));
    const doc = await submit('contested.pdf', pages);
    await waitFor('parsing progress', () => events(doc.id, 'progress').some((e) => e.phase === 'parsing' && e.percent > 10));
    const agentFencing = assignment(doc.id).fencing;

    // Another node takes the assignment over once its lease is gone.
    pool.coordinator.expire(doc.id);
    const other = pool.coordinator.register({ headers: { authorization: `Join ${pool.description.join_token}` } },
      { stable_node_id: 'e2e-other-node', node_name: 'other', requested_slots: 1 });
    const otherNode = pool.coordinator.nodes.get(other.node.id);
    const claim = await pool.coordinator.claim(otherNode);
    assert.equal(claim.assignment_id, doc.id);
    assert.ok(claim.fencing_token > agentFencing);

    await waitFor('the agent\'s stale lease to be refused', () =>
      events(doc.id, 'refused_superseded').some((e) => e.fencing_token === agentFencing), 20000);
    await waitFor('the agent to drop its work folder', () => !fs.existsSync(workDir(doc.id)), 20000);
    assert.equal(events(doc.id, 'failed').length, 0, 'the agent must not report a superseded assignment');

    // The other node gives up; the agent gets the assignment back and finishes it.
    pool.coordinator.fail(otherNode, doc.id, { lease_token: claim.lease_token, fencing_token: claim.fencing_token,
      error_code: 'engine_execution_failed', error: 'given up by the other node', retryable: true });
    await waitStatus(doc.id, 'completed', 90000);
    const completed = events(doc.id, 'completed');
    assert.equal(completed.length, 1);
    assert.ok(completed[0].fencing_token > claim.fencing_token, 'completed under a stale lease');
    await checkResults(doc.id, doc.file);
  });

  test('an agent killed mid-download resumes the partial file after a restart', async () => {
    const doc = await submit('resume.pdf', ['Resumed download'], { paddingBytes: 6 * MiB, throttle: 1 * MiB });
    const part = path.join(workDir(doc.id), 'resume.pdf.part');
    const size = () => { try { return fs.statSync(part).size; } catch { return 0; } };
    await waitFor('a partial download of 1 MiB', () => size() >= MiB, 60000);
    const killed = await stopAgent('SIGKILL');
    assert.equal(killed.signal, 'SIGKILL');
    const kept = size();
    assert.ok(kept >= MiB && kept < assignment(doc.id).size, `partial file of ${kept} bytes`);

    pool.store.throttles.clear();
    await waitFor('the lease to expire', () => events(doc.id, 'lease_expired').length === 1, 20000);
    startAgent();
    await waitStatus(doc.id, 'completed', 90000);
    await checkResults(doc.id, doc.file);

    const claims = events(doc.id, 'claimed');
    assert.equal(claims.length, 2, 'the same assignment should have been offered again');
    const gets = pool.store.log.filter((e) => e.method === 'GET' && e.key === `inputs/${doc.id}/resume.pdf`);
    const resumed = gets[gets.length - 1];
    assert.equal(resumed.status, 206, 'the download was not resumed with a range request');
    const from = Number(/^bytes=(\d+)-$/.exec(resumed.range || '')?.[1]);
    assert.equal(from, kept, `resumed from byte ${from}, but ${kept} bytes were on disk at the kill`);
  });

  test('the agent\'s dashboard tells the same outcomes as the pool', async () => {
    const getJson = (url) => new Promise((resolve) => {
      http.get(url, (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (c) => { text += c; });
        res.on('end', () => resolve(res.statusCode === 200 ? JSON.parse(text) : null));
      }).on('error', () => resolve(null));
    });
    const snapshot = await waitFor('the dashboard', () => getJson('http://127.0.0.1:18089/api/snapshot'), 20000);
    const agentNode = [...pool.coordinator.nodes.values()].find((n) => n.name === 'e2e-node').id;
    assert.equal(snapshot.runtime.node_id, agentNode);
    const recorded = new Map(snapshot.history.recent.map((r) => [r.assignment_id, r.status]));
    for (const a of pool.coordinator.assignments.values()) {
      if (a.events.every((e) => e.node !== agentNode)) continue;  // never reached this agent
      assert.equal(recorded.get(a.id), a.status, `${a.id} (${a.filename})`);
    }
  });
});

// The MinerU that users install does not keep the engine contract: no progress records, no cancel
// route, its output under <stem>/hybrid_auto/. One document through it in each of its modes, with
// a page taking 200 ms and every page on its bar, so that its page counters have something to say.
describe('agent with the published MinerU (emulator)', () => {
  const emulatorEnv = { MINERU_EMU_PAGE_DELAY_MS: '200', MINERU_PROCESSING_WINDOW_SIZE: '1', MINERU_EMU_POLL_MS: '100' };
  let api = null;  // {child, exited}

  before(async () => {
    await stopAgent();
  });

  after(async () => {
    await stopAgent();
    if (api && api.child.exitCode === null) {
      api.child.kill('SIGKILL');
      await api.exited;
    }
  });

  // What the emulator makes of the pages: the Markdown, the content list and its other files.
  async function checkPublishedResults(id, stem, pages, { layout = true } = {}) {
    const a = assignment(id);
    const byType = Object.fromEntries(a.artifacts.map((x) => [x.type, x]));
    assert.deepEqual(Object.keys(byType).sort(), ['markdown', 'raw_archive', 'structured_json']);
    const markdown = (await readObject(byType.markdown.object_key)).toString('utf8');
    assert.equal(markdown, pages.map((p) => `${p}\n\n`).join(''));
    const contentList = JSON.parse((await readObject(byType.structured_json.object_key)).toString('utf8'));
    assert.deepEqual(contentList.map((e) => e.text), pages);
    const members = [...readZip(await readObject(byType.raw_archive.object_key)).keys()].sort();
    const sub = `${stem}/hybrid_auto/${stem}`;
    // The layout drawing is the command line's work after the download; the service's zip has none.
    assert.deepEqual(members, [`${sub}.md`, `${sub}_content_list.json`, `${sub}_content_list_v2.json`,
      ...(layout ? [`${sub}_layout.pdf`] : []), `${sub}_middle.json`, `${sub}_model.json`, `${sub}_origin.pdf`]);
  }

  async function runOne(name, options = {}) {
    const pages = [`${name} page one`, `${name} page two`, `${name} page three`, `${name} page four`];
    const doc = await submit(`${name}.pdf`, pages);
    await waitStatus(doc.id, 'completed', 60000);
    await checkPublishedResults(doc.id, name, pages, options);
    return doc;
  }

  test('CLI mode: the document parses through a temporary local service, its page bar read as progress', async () => {
    writeAgentConfig({ command: PUBLISHED,
      engine: ['  environment:', ...Object.entries(emulatorEnv).map(([k, v]) => `    ${k}: "${v}"`)] });
    startAgent();
    const doc = await runOne('published-cli');
    // The service's bar and window lines (a log line follows a bar on the same line, as loguru
    // writes after tqdm's last redraw) move the parsing progress between its start and its end.
    const parsing = events(doc.id, 'progress').filter((e) => e.phase === 'parsing').map((e) => e.percent);
    const [first, last] = [Math.min(...parsing), Math.max(...parsing)];
    assert.ok(parsing.some((p) => p > first && p < last), `no page progress while parsing: ${parsing.join(', ')}`);
  });

  test('API mode: the document parses on a running mineru-api', async () => {
    const port = await new Promise((resolve) => {
      const probe = http.createServer().listen(0, '127.0.0.1', () => {
        const { port: p } = probe.address();
        probe.close(() => resolve(p));
      });
    });
    const out = fs.openSync(path.join(tmp, 'mineru-api.log'), 'a');
    const child = spawn(PUBLISHED_API, ['--host', '127.0.0.1', '--port', String(port)],
      { cwd: tmp, env: { ...process.env, ...emulatorEnv, MINERU_EMU_MODEL_LOAD_MS: '300' }, stdio: ['ignore', out, out] });
    fs.closeSync(out);
    api = { child, exited: new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal }))) };
    const healthy = () => new Promise((resolve) => {
      http.get(`http://127.0.0.1:${port}/health`, (res) => { res.resume(); resolve(res.statusCode === 200); })
        .on('error', () => resolve(false));
    });
    await waitFor('the emulated mineru-api to load its models', healthy, 20000);

    await stopAgent();
    writeAgentConfig({ command: PUBLISHED, engine: [`  api_url: http://127.0.0.1:${port}`] });
    startAgent();
    await runOne('published-api');

    child.kill('SIGINT');
    assert.deepEqual(await api.exited, { code: 0, signal: null }, 'mineru-api did not stop on an interrupt');
  });

  test('service mode, first run: the models download in the warm-up, then the agent parses through the mineru-api it started, and stops it when it stops', async () => {
    await stopAgent();
    const pidFile = path.join(tmp, 'managed-api.pid');
    // A first run: no models yet. The service downloads them inside its first task (its bars for
    // 1.5 s, then the load), which is the agent's warm-up page, before anything is claimed.
    const models = path.join(tmp, 'models');
    const env = { ...emulatorEnv, MINERU_EMU_MODEL_LOAD_MS: '300', MINERU_EMU_SERVICE_PID_FILE: pidFile,
      MINERU_EMU_MODEL_DIR: models, MINERU_EMU_DOWNLOAD_MS: '1500', MINERU_EMU_LAZY_LOAD_MS: '300' };
    writeAgentConfig({ command: PUBLISHED, engine: ['  type: mineru-service', '  stall_timeout: 10s',
      '  environment:', ...Object.entries(env).map(([k, v]) => `    ${k}: "${v}"`)] });
    // The log file collects every agent run of the suite: this run's lines come after this point.
    const logStart = agentLog().length;
    startAgent();
    const docs = [await runOne('service-one', { layout: false }), await runOne('service-two', { layout: false })];
    assert.deepEqual(fs.readdirSync(models), ['model.safetensors'], 'the models were not downloaded');
    const warmed = agentLog().slice(logStart).split('\n').filter((l) => l.includes('"msg":"MinerU warm-up finished"'));
    assert.equal(warmed.length, 1, 'one warm-up');
    const warmedAt = Date.parse(JSON.parse(warmed[0]).time);
    assert.ok(warmedAt <= events(docs[0].id, 'claimed')[0].at, 'a document was claimed before the warm-up finished');
    const serviceLog = fs.readFileSync(path.join(agentDir(), 'mineru-service.log'), 'utf8');
    assert.equal(serviceLog.split('Downloading models, this may take a while...').length - 1, 1, 'not one download');
    for (const doc of docs) {
      const phases = events(doc.id, 'progress').map((e) => e.phase);
      assert.ok(phases.includes('finalizing'), `no finalizing progress: ${phases.join(', ')}`);
    }
    // The service wrote below its own folder in the work folder, and each task's folder went with its run.
    const outputRoot = path.join(agentDir(), 'work', '.engine', 'output');
    assert.deepEqual(fs.readdirSync(outputRoot), [], 'the service left documents behind');
    const started = agentLog().split('\n').filter((l) => l.includes('"starting MinerU service"'));
    assert.equal(started.length, 1, 'the service was started more than once');
    const startedLines = agentLog().split('\n').filter((l) => l.includes('"msg":"agent started"'));
    assert.match(startedLines[startedLines.length - 1], /"engine":"mineru","engine_version":"3\.4\.4"/);
    const pid = Number(fs.readFileSync(pidFile, 'utf8').trim());
    assert.deepEqual(await stopAgent('SIGTERM'), { code: 0, signal: null });
    const gone = () => { try { process.kill(pid, 0); return false; } catch { return true; } };
    await waitFor('the managed mineru-api to end with the agent', gone, 3000);
  });
});
