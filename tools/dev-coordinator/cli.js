#!/usr/bin/env node
// Command line of the development pool: `serve` runs the coordinator and its object store; the
// other commands talk to a running pool through its admin API, found in <pool>/pool.json.
'use strict';

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { parseArgs } = require('node:util');

const USAGE = `usage: dev-coordinator COMMAND [options]

  serve [--dir DIR] [--port N] [--store-port N] [--lease-seconds N] [--max-slots N]
        [--part-size-mib N] [--join-token TOKEN]
                          run the coordinator and the object store on 127.0.0.1 until
                          interrupted; prints one JSON line with their URLs and writes
                          DIR/pool.json (owner only: it holds the join and admin tokens)
  submit FILE... [--request-config JSON] [--throttle BYTES_PER_SECOND]
                          queue documents; prints one JSON line per assignment
  list                    all assignments, one JSON line each
  show ID                 one assignment with its event log
  cancel ID               cancel (a running one at the agent's next lease renewal)
  expire ID               end the current lease now, as if its time had run out
  wait ID... [--timeout SECONDS]
                          wait until the assignments finish; exit 1 unless all completed
  fetch ID [--out DIR]    download the results into DIR/ID/ (default DIR: results)
  nodes                   registered nodes

The pool folder is --pool DIR, else $INKFOLD_DEV_POOL, else ./dev-pool.
`;

function die(message) {
  process.stderr.write(`dev-coordinator: ${message}\n`);
  process.exit(1);
}

function poolFile(dir) {
  const file = path.join(dir, 'pool.json');
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch (err) {
    return die(`no running pool described in ${file} (${err.code || err.message}); start one with "serve"`);
  }
}

// One admin request; resolves with {status, body} (body as Buffer) or streams into `sink`.
function request(pool, method, route, { body, headers = {}, sink } = {}) {
  const url = new URL(route, pool.coordinator_url);
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers: { Authorization: `Bearer ${pool.admin_token}`, ...headers } }, (res) => {
      if (sink && res.statusCode === 200) {
        res.pipe(sink);
        sink.on('finish', () => resolve({ status: 200 }));
        sink.on('error', reject);
        return;
      }
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

async function call(pool, method, route, options) {
  const answer = await request(pool, method, route, options);
  const text = answer.body ? answer.body.toString('utf8') : '';
  const json = text ? JSON.parse(text) : null;
  if (answer.status >= 300) die(`${method} ${route}: ${json && json.error ? `${json.error.code}: ${json.error.message}` : `HTTP ${answer.status}`}`);
  return json;
}

const print = (value) => process.stdout.write(JSON.stringify(value) + '\n');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function serve(values) {
  const { startPool } = require('./pool');
  const number = (v) => (v === undefined ? undefined : Number(v));
  const pool = await startPool({
    dir: values.dir || process.env.INKFOLD_DEV_POOL || 'dev-pool',
    port: number(values.port), storePort: number(values['store-port']),
    leaseSeconds: number(values['lease-seconds']), maxSlots: number(values['max-slots']),
    partSize: values['part-size-mib'] ? Number(values['part-size-mib']) * 1024 * 1024 : undefined,
    joinToken: values['join-token'],
  });
  const { admin_token: _admin, join_token: _join, ...shown } = pool.description;
  print({ ...shown, pool_file: pool.file });
  let stopping = false;
  const stop = async () => {
    if (stopping) return;
    stopping = true;
    await pool.stop();
    process.exit(0);
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}

async function main() {
  const { values, positionals } = parseArgs({
    allowPositionals: true,
    options: {
      pool: { type: 'string' }, dir: { type: 'string' }, port: { type: 'string' }, 'store-port': { type: 'string' },
      'lease-seconds': { type: 'string' }, 'max-slots': { type: 'string' }, 'part-size-mib': { type: 'string' },
      'join-token': { type: 'string' }, 'request-config': { type: 'string' }, throttle: { type: 'string' },
      timeout: { type: 'string' }, out: { type: 'string' }, help: { type: 'boolean', short: 'h' },
    },
  });
  const [command, ...args] = positionals;
  if (values.help || !command) {
    process.stdout.write(USAGE);
    return;
  }
  if (command === 'serve') return serve(values);

  const pool = poolFile(values.pool || process.env.INKFOLD_DEV_POOL || 'dev-pool');
  const need = (n) => { if (args.length < n) die(`${command}: missing argument\n\n${USAGE}`); };
  const id = () => encodeURIComponent(args[0]);
  switch (command) {
    case 'submit': {
      need(1);
      for (const file of args) {
        const query = new URLSearchParams({ filename: path.basename(file) });
        if (values['request-config']) query.set('request_config', values['request-config']);
        if (values.throttle) query.set('throttle', values.throttle);
        print(await call(pool, 'POST', `/admin/documents?${query}`, { body: fs.readFileSync(file),
          headers: { 'Content-Type': file.toLowerCase().endsWith('.pdf') ? 'application/pdf' : 'application/octet-stream' } }));
      }
      return;
    }
    case 'list':
      for (const a of await call(pool, 'GET', '/admin/assignments')) print(a);
      return;
    case 'nodes':
      for (const n of await call(pool, 'GET', '/admin/nodes')) print(n);
      return;
    case 'show':
      need(1);
      process.stdout.write(JSON.stringify(await call(pool, 'GET', `/admin/assignments/${id()}`), null, 2) + '\n');
      return;
    case 'cancel':
    case 'expire':
      need(1);
      print(await call(pool, 'POST', `/admin/assignments/${id()}/${command}`));
      return;
    case 'wait': {
      need(1);
      const deadline = Date.now() + Number(values.timeout || 600) * 1000;
      const done = new Map();
      while (done.size < args.length) {
        for (const a of args) {
          if (done.has(a)) continue;
          const s = await call(pool, 'GET', `/admin/assignments/${encodeURIComponent(a)}`);
          if (['completed', 'failed', 'cancelled'].includes(s.status)) {
            done.set(a, s.status);
            print({ assignment_id: s.assignment_id, status: s.status, error_code: s.error_code });
          }
        }
        if (done.size < args.length) {
          if (Date.now() > deadline) die(`timed out waiting for ${args.filter((a) => !done.has(a)).join(', ')}`);
          await sleep(250);
        }
      }
      if ([...done.values()].some((s) => s !== 'completed')) process.exitCode = 1;
      return;
    }
    case 'fetch': {
      need(1);
      const a = await call(pool, 'GET', `/admin/assignments/${id()}`);
      if (a.status !== 'completed') die(`${a.assignment_id} is ${a.status}, no results`);
      const dir = path.join(values.out || 'results', a.assignment_id);
      fs.mkdirSync(dir, { recursive: true });
      for (const art of a.artifacts) {
        const file = path.join(dir, path.basename(art.filename));
        await request(pool, 'GET', `/admin/assignments/${id()}/results/${art.type}`, { sink: fs.createWriteStream(file) });
        print({ type: art.type, file, size: art.size, sha256: art.sha256 });
      }
      return;
    }
    default:
      die(`unknown command ${JSON.stringify(command)}\n\n${USAGE}`);
  }
}

main().catch((err) => die(err && err.message ? err.message : String(err)));
