// The development pool's own rules, spoken to directly over HTTP on 127.0.0.1: the store's
// signature check and the coordinator's leases, fencing tokens and multipart checks.
'use strict';

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { after, before, describe, test } = require('node:test');
const { startPool } = require('../pool');
const { checkQuerySignature } = require('../store');

let tmp;
let pool;

function send(method, url, { headers = {}, body, chunked = false } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let json = null;
        try { json = JSON.parse(text); } catch { /* not JSON */ }
        resolve({ status: res.statusCode, headers: res.headers, text, json });
      });
    });
    req.on('error', reject);
    if (chunked) {
      req.write(body);
      req.end();
    } else {
      req.end(body);
    }
  });
}

const api = (route, body, token) => send('POST', pool.description.coordinator_url + route, {
  headers: { 'Content-Type': 'application/json', ...(token ? { Authorization: token } : {}) },
  body: body === undefined ? undefined : JSON.stringify(body),
});

async function registerNode(name) {
  const r = await api('/api/v1/nodes/register', { stable_node_id: name, node_name: name, requested_slots: 2 },
    `Join ${pool.description.join_token}`);
  assert.equal(r.status, 200, r.text);
  return { id: r.json.node.id, auth: `Bearer ${r.json.node_token}` };
}

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'inkfold-pool-'));
  pool = await startPool({ dir: tmp, leaseSeconds: 30, partSize: 5 * 1024 * 1024 });
});

after(async () => {
  if (pool) await pool.stop();
  fs.rmSync(tmp, { recursive: true, force: true });
});

describe('object store front', () => {
  const digest = 'ab'.repeat(32);
  const body = Buffer.from('# result\n');

  test('a signed PUT is taken only with the signed headers and a length', async () => {
    const signed = await pool.store.signPut('results/t/full.md', 'text/markdown; charset=utf-8', digest, 600);
    const good = { ...signed.requiredHeaders };
    const cases = [
      ['as signed', good, {}, 200],
      ['another digest', { ...good, 'X-Amz-Meta-Inkfold-Sha256': 'cd'.repeat(32) }, {}, 403],
      ['another content type', { ...good, 'Content-Type': 'text/plain' }, {}, 403],
      ['digest header left out', { 'Content-Type': good['Content-Type'] }, {}, 403],
      ['chunked body', good, { chunked: true }, 411],
    ];
    for (const [name, headers, extra, want] of cases) {
      const r = await send('PUT', signed.url, { headers, body, ...extra });
      assert.equal(r.status, want, `${name}: ${r.text}`);
    }
    const stored = await pool.store.head('results/t/full.md');
    assert.equal(stored.Metadata['inkfold-sha256'], digest);
  });

  test('a URL changed after signing, an unsigned request and other methods are refused', async () => {
    await pool.store.putObject('inputs/t/in.pdf', Buffer.from('%PDF-1.4 tiny'), 'application/pdf');
    const url = await pool.store.signGet('inputs/t/in.pdf', 600);
    const cases = [
      ['as signed', 'GET', url, 200],
      ['range', 'GET', url, 206, { Range: 'bytes=5-' }],
      ['other key', 'GET', url.replace('in.pdf', 'xx.pdf'), 403],
      ['longer expiry', 'GET', url.replace('X-Amz-Expires=600', 'X-Amz-Expires=6000'), 403],
      ['no signature', 'GET', url.split('?')[0], 403],
      ['delete', 'DELETE', url, 405],
    ];
    for (const [name, method, target, want, headers] of cases) {
      const r = await send(method, target, { headers });
      assert.equal(r.status, want, `${name}: ${r.text}`);
    }
  });

  test('an expired URL is refused', async () => {
    const url = new URL(await pool.store.signGet('inputs/t/in.pdf', 60));
    const req = { method: 'GET', headers: { host: url.host } };
    assert.equal(checkQuerySignature(req, url, pool.store.credentials, Date.now()), null);
    assert.equal(checkQuerySignature(req, url, pool.store.credentials, Date.now() + 61000), 'request has expired');
  });
});

describe('coordinator leases', () => {
  test('a stale fencing token is refused and an expired lease is offered again under the same id', async () => {
    const node = await registerNode('lease-node');
    const a = await pool.coordinator.submit({ filename: 'lease.pdf', bytes: Buffer.from('%PDF-1.4 lease') });
    const first = (await api(`/api/v1/nodes/${node.id}/assignments/claim`, undefined, node.auth)).json;
    assert.equal(first.assignment_id, a.id);
    const lease = { lease_token: first.lease_token, fencing_token: first.fencing_token };
    assert.equal((await api(`/api/v1/assignments/${a.id}/start`, lease, node.auth)).status, 200);

    pool.coordinator.expire(a.id);
    // The node that lost it is still listed as working on it until its next heartbeat.
    assert.equal((await api(`/api/v1/nodes/${node.id}/assignments/claim`, undefined, node.auth)).status, 204);
    await api(`/api/v1/nodes/${node.id}/heartbeat`, { active_assignment_ids: [] }, node.auth);
    const second = (await api(`/api/v1/nodes/${node.id}/assignments/claim`, undefined, node.auth)).json;
    assert.equal(second.assignment_id, a.id);
    assert.ok(second.fencing_token > first.fencing_token);

    for (const action of ['renew', 'progress', 'complete', 'fail']) {
      const r = await api(`/api/v1/assignments/${a.id}/${action}`, { ...lease, phase: 'parsing', percent: 10 }, node.auth);
      assert.equal(r.status, 409, action);
      assert.equal(r.json.error.code, 'assignment_superseded', action);
    }
    const current = { lease_token: second.lease_token, fencing_token: second.fencing_token };
    const renewed = await api(`/api/v1/assignments/${a.id}/renew`, current, node.auth);
    assert.deepEqual([renewed.status, renewed.json.cancel_requested], [200, false]);
    pool.coordinator.cancel(a.id);
    assert.equal((await api(`/api/v1/assignments/${a.id}/renew`, current, node.auth)).json.cancel_requested, true);
  });

  test('node calls need the node\'s own token', async () => {
    const node = await registerNode('auth-node');
    const other = await registerNode('auth-other');
    const cases = [
      ['no token', undefined, 401, 'unauthorized'],
      ['unknown token', 'Bearer nope', 401, 'unauthorized'],
      ['another node\'s token', other.auth, 403, 'forbidden'],
    ];
    for (const [name, auth, status, code] of cases) {
      const r = await api(`/api/v1/nodes/${node.id}/heartbeat`, {}, auth);
      assert.deepEqual([r.status, r.json.error.code], [status, code], name);
    }
    const badJoin = await api('/api/v1/nodes/register', { stable_node_id: 'x' }, 'Join wrong');
    assert.equal(badJoin.json.error.code, 'unauthorized');
  });

  test('multipart completion takes only the ETags the store gave', async () => {
    const node = await registerNode('multipart-node');
    const a = await pool.coordinator.submit({ filename: 'mp.pdf', bytes: Buffer.from('%PDF-1.4 mp') });
    const claim = (await api(`/api/v1/nodes/${node.id}/assignments/claim`, undefined, node.auth)).json;
    const lease = { lease_token: claim.lease_token, fencing_token: claim.fencing_token };
    const data = crypto.randomBytes(6 * 1024 * 1024);
    const digest = crypto.createHash('sha256').update(data).digest('hex');
    const created = (await api(`/api/v1/assignments/${a.id}/output-multipart`,
      { ...lease, type: 'raw_archive', size: data.length, sha256: digest }, node.auth)).json;
    const partsAnswer = await api(`/api/v1/assignments/${a.id}/output-multipart/parts`,
      { ...lease, type: 'raw_archive', upload_id: created.upload_id, part_numbers: [1, 2] }, node.auth);
    const etags = [];
    for (const p of partsAnswer.json.parts) {
      const from = (p.part_number - 1) * created.part_size;
      const r = await send('PUT', p.url, { body: data.subarray(from, from + created.part_size) });
      assert.equal(r.status, 200);
      etags.push({ part_number: p.part_number, etag: r.headers.etag });
    }
    const beyond = await api(`/api/v1/assignments/${a.id}/output-multipart/parts`,
      { ...lease, type: 'raw_archive', upload_id: created.upload_id, part_numbers: [3] }, node.auth);
    assert.equal(beyond.status, 400);
    const complete = (parts) => api(`/api/v1/assignments/${a.id}/output-multipart/complete`,
      { ...lease, type: 'raw_archive', upload_id: created.upload_id, parts }, node.auth);
    const wrong = await complete([etags[0], { part_number: 2, etag: '"0123"' }]);
    assert.deepEqual([wrong.status, wrong.json.error.code], [400, 'invalid_part']);
    assert.equal((await complete(etags)).status, 200);
    assert.deepEqual(await pool.store.digest(`results/${a.id}/attempt-1/result.zip`), { size: data.length, sha256: digest });
  });
});
