// The development coordinator: the node API the agent speaks (registration, heartbeats, claims
// under leases with fencing tokens, progress, renewal with cancellation, result uploads through
// pre-signed URLs, completion and failure), a queue of documents, and a small admin API on the
// same port for the command line and the tests. State lives in memory for the life of the pool.
'use strict';

const crypto = require('node:crypto');
const http = require('node:http');

const MiB = 1024 * 1024;
// The content types the agent sends with each result type; they are signed into the PUT URL.
const RESULT_CONTENT_TYPES = {
  markdown: 'text/markdown; charset=utf-8',
  structured_json: 'application/json',
  raw_archive: 'application/zip',
};
const RESULT_FILENAMES = { markdown: 'full.md', structured_json: 'content_list.json', raw_archive: 'result.zip' };
const TERMINAL = new Set(['completed', 'failed', 'cancelled']);

class ApiError extends Error {
  constructor(status, code, message) {
    super(message);
    this.status = status;
    this.code = code;
  }
}
const superseded = () => new ApiError(409, 'assignment_superseded', 'the lease is no longer held by this node');

function token(bytes = 24) { return crypto.randomBytes(bytes).toString('base64url'); }

function sameSecret(given, expected) {
  const a = Buffer.from(String(given));
  const b = Buffer.from(String(expected));
  return a.length === b.length && crypto.timingSafeEqual(a, b);
}

function sha256(buffer) { return crypto.createHash('sha256').update(buffer).digest('hex'); }

async function readBody(req, limit) {
  const chunks = [];
  let size = 0;
  for await (const chunk of req) {
    size += chunk.length;
    if (size > limit) throw new ApiError(413, 'too_large', `request body over ${limit} bytes`);
    chunks.push(chunk);
  }
  return Buffer.concat(chunks);
}

class Coordinator {
  constructor(store, options = {}) {
    this.store = store;
    this.host = options.host || '127.0.0.1';
    this.port = options.port || 0;
    this.joinToken = options.joinToken || token(18);
    this.adminToken = options.adminToken || token(24);
    this.leaseSeconds = options.leaseSeconds || 90;
    this.maxSlots = options.maxSlots || 4;
    this.partSize = options.partSize || 8 * MiB;
    this.urlSeconds = options.urlSeconds || 3600;
    this.maxAttempts = options.maxAttempts || 5;
    this.maxDocumentBytes = options.maxDocumentBytes || 512 * MiB;
    this.nodes = new Map();        // node id -> node
    this.assignments = new Map();  // assignment id -> assignment (insertion order is queue order)
    this.uploads = new Map();      // multipart upload id -> {assignment, fencing, type, key, size, sha256}
    this.fencing = 0;
    this.counter = 0;
    this.sockets = new Set();
  }

  async start() {
    this.server = http.createServer((req, res) => this.handle(req, res));
    this.server.on('connection', (s) => { this.sockets.add(s); s.on('close', () => this.sockets.delete(s)); });
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(this.port, this.host, resolve);
    });
    this.port = this.server.address().port;
    this.url = `http://${this.host}:${this.port}`;
    this.sweeper = setInterval(() => this.expireLeases(), 250);
    return this;
  }

  async stop() {
    clearInterval(this.sweeper);
    for (const s of this.sockets) s.destroy();
    if (this.server) await new Promise((r) => this.server.close(r));
  }

  // ---- HTTP plumbing ----

  async handle(req, res) {
    const send = (status, body) => {
      const text = body === undefined ? '' : JSON.stringify(body);
      res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
      res.end(text);
    };
    try {
      const url = new URL(req.url, this.url);
      if (url.pathname.startsWith('/admin/')) return await this.admin(req, res, url, send);
      if (req.method !== 'POST') throw new ApiError(405, 'method_not_allowed', 'the node API takes POST only');
      const raw = await readBody(req, 4 * MiB);
      let body = {};
      if (raw.length > 0) {
        try {
          body = JSON.parse(raw.toString('utf8'));
        } catch {
          throw new ApiError(400, 'invalid_json', 'request body is not JSON');
        }
      }
      const answer = await this.nodeApi(req, url.pathname, body);
      if (answer === null) {
        res.writeHead(204);
        return res.end();
      }
      return send(200, answer);
    } catch (err) {
      if (!(err instanceof ApiError)) err = new ApiError(500, 'internal', String(err && err.message || err));
      if (res.headersSent) return res.destroy();
      return send(err.status, { error: { code: err.code, message: err.message } });
    }
  }

  bearer(req) {
    const auth = req.headers.authorization || '';
    return auth.startsWith('Bearer ') ? auth.slice(7) : null;
  }

  // The node whose token the request carries; `nodeID` must be that node when given.
  authNode(req, nodeID) {
    const given = this.bearer(req);
    if (!given) throw new ApiError(401, 'unauthorized', 'missing node token');
    const digest = sha256(given);
    for (const node of this.nodes.values()) {
      if (sameSecret(node.tokenHash, digest)) {
        if (nodeID !== undefined && node.id !== nodeID) throw new ApiError(403, 'forbidden', 'token belongs to another node');
        return node;
      }
    }
    throw new ApiError(401, 'unauthorized', 'unknown node token');
  }

  async nodeApi(req, path, body) {
    let m;
    if (path === '/api/v1/nodes/register') return this.register(req, body);
    if ((m = /^\/api\/v1\/nodes\/([^/]+)\/heartbeat$/.exec(path))) return this.heartbeat(this.authNode(req, m[1]), body);
    if ((m = /^\/api\/v1\/nodes\/([^/]+)\/assignments\/claim$/.exec(path))) return this.claim(this.authNode(req, m[1]));
    if ((m = /^\/api\/v1\/assignments\/([^/]+)\/(.+)$/.exec(path))) {
      const node = this.authNode(req);
      const action = m[2];
      const handlers = {
        start: () => this.startAssignment(node, m[1], body),
        progress: () => this.progress(node, m[1], body),
        renew: () => this.renew(node, m[1], body),
        'output-upload-urls': () => this.outputUploadURLs(node, m[1], body),
        'output-multipart': () => this.createMultipart(node, m[1], body),
        'output-multipart/parts': () => this.multipartParts(node, m[1], body),
        'output-multipart/complete': () => this.completeMultipart(node, m[1], body),
        'output-multipart/abort': () => this.abortMultipart(node, m[1], body),
        complete: () => this.complete(node, m[1], body),
        fail: () => this.fail(node, m[1], body),
        cancelled: () => this.cancelled(node, m[1], body),
      };
      if (handlers[action]) return handlers[action]();
    }
    throw new ApiError(404, 'not_found', `no route ${path}`);
  }

  // ---- nodes ----

  nodeRecord(node) {
    return {
      id: node.id, stable_node_id: node.stableID, name: node.name, status: 'online',
      capacity_mode: node.capacityMode, requested_capacity: node.requestedSlots, capacity_limit: this.maxSlots,
      runtime_capacity: node.runtimeCapacity, capabilities: node.capabilities || [],
      discovery_status: node.discoveryStatus || '', active_assignment_ids: node.activeIDs,
      agent_version: node.agentVersion, protocol_version: node.protocolVersion || 1,
      last_heartbeat_at: node.lastHeartbeatAt, registered_at: node.registeredAt,
      created_at: node.registeredAt, updated_at: Date.now(),
    };
  }

  register(req, body) {
    const auth = req.headers.authorization || '';
    if (!auth.startsWith('Join ') || !sameSecret(auth.slice(5), this.joinToken)) {
      throw new ApiError(401, 'unauthorized', 'join token refused');
    }
    if (typeof body.stable_node_id !== 'string' || body.stable_node_id === '') {
      throw new ApiError(400, 'invalid_request', 'stable_node_id is required');
    }
    const nodeToken = token(32);
    // The same machine registering again keeps its node id; its old token stops working.
    let node = [...this.nodes.values()].find((n) => n.stableID === body.stable_node_id);
    if (!node) {
      node = { id: `node-${this.nodes.size + 1}`, stableID: body.stable_node_id, registeredAt: Date.now() };
      this.nodes.set(node.id, node);
    }
    Object.assign(node, {
      tokenHash: sha256(nodeToken), name: String(body.node_name || ''), capacityMode: body.capacity_mode,
      requestedSlots: Math.max(1, Number(body.requested_slots) || 1), capabilities: body.capabilities,
      discoveryStatus: body.discovery_status, agentVersion: body.agent_version, protocolVersion: body.protocol_version,
    });
    const approved = Math.min(node.requestedSlots, this.maxSlots);
    return { node: this.nodeRecord(node), node_token: nodeToken, approved_slots: approved,
      heartbeat_interval_seconds: 15, lease_seconds: this.leaseSeconds };
  }

  heartbeat(node, body) {
    Object.assign(node, {
      runtimeCapacity: body.runtime_capacity, activeIDs: body.active_assignment_ids || [],
      engineHealth: body.engine_health, discoveryStatus: body.discovery_status, capabilities: body.capabilities,
      resourceMetrics: body.resource_metrics, lastCapacityChangeReason: body.capacity_change_reason,
      lastHeartbeatAt: Date.now(),
    });
    return this.nodeRecord(node);
  }

  // ---- assignments and leases ----

  event(a, type, extra = {}) {
    a.events.push({ at: Date.now(), type, attempt: a.attempt, fencing_token: a.fencing, ...extra });
    a.updatedAt = Date.now();
  }

  // Leases whose time ran out: the assignment goes back to the queue (or ends, when it was being
  // cancelled or has had its attempts).
  expireLeases(now = Date.now()) {
    for (const a of this.assignments.values()) {
      if ((a.status === 'leased' || a.status === 'running') && now > a.leaseExpiresAt) this.endLease(a, 'lease_expired');
    }
  }

  endLease(a, why) {
    this.event(a, why, { node: a.nodeID });
    // The node that lost the lease may still be working on it in the same work folder; it gets the
    // assignment again only after a heartbeat that no longer lists it.
    a.lostBy = a.nodeID;
    a.lostAt = Date.now();
    a.leaseToken = null;
    a.nodeID = null;
    if (a.cancelRequested) {
      a.status = 'cancelled';
    } else if (a.attempt >= this.maxAttempts) {
      a.status = 'failed';
      a.errorCode = a.errorCode || why;
    } else {
      a.status = 'queued';
    }
  }

  // `wrongDigestOnce` signs the first result URL of the assignment for another SHA-256, so that
  // the agent's PUT is refused (403) as a tampered upload would be, and must ask again.
  async submit({ filename, bytes, contentType = 'application/pdf', requestConfig = null, resultFormats, throttle = 0,
    wrongDigestOnce = false }) {
    if (!filename || /[\\/]/.test(filename) || filename === '.' || filename === '..') {
      throw new ApiError(400, 'invalid_request', 'filename must be a plain file name');
    }
    const n = ++this.counter;
    const id = `asg-${String(n).padStart(4, '0')}`;
    const a = {
      id, taskID: `task-${String(n).padStart(4, '0')}`, filename, contentType, size: bytes.length, sha256: sha256(bytes),
      inputKey: `inputs/${id}/${filename}`, requestConfig, resultFormats: resultFormats || Object.keys(RESULT_CONTENT_TYPES),
      status: 'queued', attempt: 0, fencing: 0, leaseToken: null, nodeID: null, leaseExpiresAt: 0,
      cancelRequested: false, progress: null, uploaded: {}, artifacts: null, engineMetadata: null,
      errorCode: '', error: '', events: [], createdAt: Date.now(), updatedAt: Date.now(), wrongDigestOnce,
    };
    await this.store.putObject(a.inputKey, bytes, contentType);
    if (throttle > 0) this.store.throttles.set(a.inputKey, throttle);
    this.assignments.set(id, a);
    this.event(a, 'submitted');
    return a;
  }

  async claim(node) {
    this.expireLeases();
    const held = [...this.assignments.values()].filter((a) => a.nodeID === node.id && !TERMINAL.has(a.status)).length;
    if (held >= Math.min(node.requestedSlots, this.maxSlots)) return null;
    const stillBusy = (x) => x.lostBy === node.id &&
      (!(node.lastHeartbeatAt > x.lostAt) || (node.activeIDs || []).includes(x.id));
    const a = [...this.assignments.values()].find((x) => x.status === 'queued' && !stillBusy(x));
    if (!a) return null;
    a.status = 'leased';
    a.attempt += 1;
    a.fencing = ++this.fencing;
    a.leaseToken = token(24);
    a.nodeID = node.id;
    a.leaseExpiresAt = Date.now() + this.leaseSeconds * 1000;
    a.cancelRequested = false;
    a.uploaded = {};
    this.event(a, 'claimed', { node: node.id });
    return {
      assignment_id: a.id, task_id: a.taskID, attempt: a.attempt, lease_token: a.leaseToken,
      fencing_token: a.fencing, lease_expires_at: a.leaseExpiresAt,
      input: { download_url: await this.store.signGet(a.inputKey, this.urlSeconds), filename: a.filename,
        content_type: a.contentType, size: a.size, sha256: a.sha256 },
      task_spec: { task_type: 'document_parse', request_config: a.requestConfig, result_formats: a.resultFormats },
      output_uploads: [],
    };
  }

  // The assignment whose current lease the request names; extends the lease.
  leased(node, id, body, action) {
    const a = this.assignments.get(id);
    if (!a) throw new ApiError(404, 'not_found', `no assignment ${id}`);
    this.expireLeases();
    const current = (a.status === 'leased' || a.status === 'running') && a.nodeID === node.id &&
      typeof body.lease_token === 'string' && a.leaseToken !== null && sameSecret(body.lease_token, a.leaseToken) &&
      body.fencing_token === a.fencing;
    if (!current) {
      a.events.push({ at: Date.now(), type: 'refused_superseded', action, node: node.id,
        fencing_token: body.fencing_token, current_fencing_token: a.fencing });
      throw superseded();
    }
    a.leaseExpiresAt = Date.now() + this.leaseSeconds * 1000;
    return a;
  }

  assignmentRecord(a) {
    return { id: a.id, task_id: a.taskID, node_id: a.nodeID || '', task_filename: a.filename, attempt_no: a.attempt,
      status: a.status, fencing_token: a.fencing, leased_at: 0, lease_expires_at: a.leaseExpiresAt,
      created_at: a.createdAt, updated_at: a.updatedAt };
  }

  startAssignment(node, id, body) {
    const a = this.leased(node, id, body, 'start');
    a.status = 'running';
    this.event(a, 'started', { node: node.id });
    return {};
  }

  progress(node, id, body) {
    const a = this.leased(node, id, body, 'progress');
    a.progress = { phase: body.phase, percent: body.percent, current: body.current, total: body.total,
      message: body.message, updated_at: Date.now() };
    this.event(a, 'progress', { phase: body.phase, percent: body.percent });
    return {};
  }

  renew(node, id, body) {
    const a = this.leased(node, id, body, 'renew');
    this.event(a, 'renewed', { cancel_requested: a.cancelRequested });
    return { assignment: this.assignmentRecord(a), cancel_requested: a.cancelRequested };
  }

  resultKey(a, type) {
    return `results/${a.id}/attempt-${a.attempt}/${RESULT_FILENAMES[type] || type}`;
  }

  checkDigest(digest) {
    if (typeof digest !== 'string' || !/^[0-9a-f]{64}$/.test(digest)) {
      throw new ApiError(400, 'invalid_request', 'sha256 must be 64 lower-case hexadecimal digits');
    }
  }

  checkType(a, type) {
    if (!a.resultFormats.includes(type) || !RESULT_CONTENT_TYPES[type]) {
      throw new ApiError(400, 'invalid_request', `result type ${JSON.stringify(type)} was not asked for`);
    }
  }

  async outputUploadURLs(node, id, body) {
    const a = this.leased(node, id, body, 'output-upload-urls');
    const digests = body.output_sha256 || {};
    const list = [];
    for (const [type, digest] of Object.entries(digests)) {
      this.checkType(a, type);
      this.checkDigest(digest);
      const key = this.resultKey(a, type);
      let signedDigest = digest;
      if (a.wrongDigestOnce) {
        a.wrongDigestOnce = false;
        signedDigest = digest.startsWith('0') ? 'f'.repeat(64) : '0'.repeat(64);
        this.event(a, 'signed_wrong_digest', { result_type: type });
      }
      const signed = await this.store.signPut(key, RESULT_CONTENT_TYPES[type], signedDigest, this.urlSeconds);
      a.uploaded[type] = { key, sha256: digest };
      list.push({ type, filename: RESULT_FILENAMES[type], method: 'PUT', url: signed.url,
        required_headers: signed.requiredHeaders, expires_at: Date.now() + this.urlSeconds * 1000 });
    }
    return { output_uploads: list };
  }

  async createMultipart(node, id, body) {
    const a = this.leased(node, id, body, 'output-multipart');
    this.checkType(a, body.type);
    this.checkDigest(body.sha256);
    if (!Number.isInteger(body.size) || body.size < 1) throw new ApiError(400, 'invalid_request', 'size must be positive');
    const key = this.resultKey(a, body.type);
    const uploadID = await this.store.createMultipart(key, RESULT_CONTENT_TYPES[body.type], body.sha256);
    this.uploads.set(uploadID, { assignment: a.id, fencing: a.fencing, type: body.type, key, size: body.size,
      sha256: body.sha256 });
    this.event(a, 'multipart_created', { result_type: body.type, upload_id: uploadID });
    return { upload_id: uploadID, part_size: this.partSize, expires_at: Date.now() + this.urlSeconds * 1000 };
  }

  upload(a, body) {
    const u = this.uploads.get(body.upload_id);
    if (!u || u.assignment !== a.id || u.fencing !== a.fencing || u.type !== body.type) {
      throw new ApiError(404, 'not_found', 'no such multipart upload for this lease');
    }
    return u;
  }

  async multipartParts(node, id, body) {
    const a = this.leased(node, id, body, 'output-multipart/parts');
    const u = this.upload(a, body);
    const count = Math.ceil(u.size / this.partSize);
    const numbers = body.part_numbers;
    if (!Array.isArray(numbers) || numbers.length === 0 || numbers.length > 100 ||
        numbers.some((n) => !Number.isInteger(n) || n < 1 || n > count)) {
      throw new ApiError(400, 'invalid_request', `part_numbers must be 1..${count}, at most 100 at a time`);
    }
    const parts = [];
    for (const n of numbers) {
      parts.push({ part_number: n, method: 'PUT', url: await this.store.signPart(u.key, body.upload_id, n, this.urlSeconds),
        expires_at: Date.now() + this.urlSeconds * 1000 });
    }
    return { parts };
  }

  async completeMultipart(node, id, body) {
    const a = this.leased(node, id, body, 'output-multipart/complete');
    const u = this.upload(a, body);
    const count = Math.ceil(u.size / this.partSize);
    const parts = Array.isArray(body.parts) ? body.parts : [];
    const numbers = parts.map((p) => p.part_number);
    if (numbers.length !== count || numbers.some((n, i) => n !== i + 1)) {
      throw new ApiError(400, 'invalid_part_order', `parts must be 1..${count} in order`);
    }
    // Like S3, an ETag must be the one the store gave for that part (quotes do not count).
    const unquote = (e) => String(e).replace(/"/g, '');
    for (const p of parts) {
      const stored = this.store.partETags.get(`${body.upload_id}/${p.part_number}`);
      if (!stored || unquote(stored) !== unquote(p.etag)) {
        throw new ApiError(400, 'invalid_part', `part ${p.part_number} was not uploaded with ETag ${p.etag}`);
      }
    }
    await this.store.completeMultipart(u.key, body.upload_id, parts);
    this.uploads.delete(body.upload_id);
    a.uploaded[u.type] = { key: u.key, sha256: u.sha256 };
    this.event(a, 'multipart_completed', { result_type: u.type, parts: count });
    return {};
  }

  abortMultipart(node, id, body) {
    const a = this.leased(node, id, body, 'output-multipart/abort');
    this.upload(a, body);
    this.store.abortMultipart(body.upload_id);
    this.uploads.delete(body.upload_id);
    this.event(a, 'multipart_aborted', { result_type: body.type });
    return {};
  }

  async complete(node, id, body) {
    const a = this.leased(node, id, body, 'complete');
    const artifacts = Array.isArray(body.artifacts) ? body.artifacts : [];
    const types = artifacts.map((x) => x.type);
    for (const want of a.resultFormats) {
      if (!types.includes(want)) throw new ApiError(400, 'artifact_missing', `no ${want} result`);
    }
    const manifest = [];
    for (const art of artifacts) {
      const up = a.uploaded[art.type];
      if (!up) throw new ApiError(400, 'artifact_missing', `${art.type} was never uploaded under this lease`);
      // What the store holds must be what the agent says it sent.
      const held = await this.store.digest(up.key).catch(() => null);
      if (!held || held.size !== art.size || held.sha256 !== String(art.sha256).toLowerCase()) {
        throw new ApiError(422, 'artifact_mismatch', `${art.type} in the store differs from the reported size or SHA-256`);
      }
      manifest.push({ type: art.type, filename: art.filename, object_key: up.key, size: art.size, sha256: held.sha256 });
    }
    a.status = 'completed';
    a.artifacts = manifest;
    a.engineMetadata = body.engine_metadata;
    a.leaseToken = null;
    this.event(a, 'completed', { node: node.id });
    return {};
  }

  fail(node, id, body) {
    const a = this.leased(node, id, body, 'fail');
    a.errorCode = String(body.error_code || '');
    a.error = String(body.error || '');
    this.event(a, 'failed', { node: node.id, error_code: a.errorCode, retryable: body.retryable === true });
    a.leaseToken = null;
    a.nodeID = null;
    if (a.cancelRequested) a.status = 'cancelled';
    else if (body.retryable === true && a.attempt < this.maxAttempts) a.status = 'queued';
    else a.status = 'failed';
    return {};
  }

  cancelled(node, id, body) {
    const a = this.leased(node, id, body, 'cancelled');
    a.status = 'cancelled';
    a.leaseToken = null;
    this.event(a, 'cancel_acknowledged', { node: node.id });
    return {};
  }

  // ---- admin API (command line and tests) ----

  summary(a) {
    return {
      assignment_id: a.id, task_id: a.taskID, filename: a.filename, size: a.size, sha256: a.sha256, status: a.status,
      attempt: a.attempt, fencing_token: a.fencing, node_id: a.nodeID, cancel_requested: a.cancelRequested,
      progress: a.progress, artifacts: a.artifacts, engine_metadata: a.engineMetadata,
      error_code: a.errorCode || undefined, error: a.error || undefined,
    };
  }

  find(id) {
    const a = this.assignments.get(id) || [...this.assignments.values()].find((x) => x.taskID === id);
    if (!a) throw new ApiError(404, 'not_found', `no assignment ${id}`);
    return a;
  }

  // Asks for a cancellation: a queued document ends at once, a leased one at the agent's next renewal.
  cancel(id) {
    const a = this.find(id);
    if (TERMINAL.has(a.status)) throw new ApiError(409, 'already_finished', `assignment is ${a.status}`);
    if (a.status === 'queued') {
      a.status = 'cancelled';
      this.event(a, 'cancelled_in_queue');
    } else {
      a.cancelRequested = true;
      this.event(a, 'cancel_requested');
    }
    return a;
  }

  // Ends the current lease now, as if its time had run out.
  expire(id) {
    const a = this.find(id);
    if (a.status !== 'leased' && a.status !== 'running') throw new ApiError(409, 'not_leased', `assignment is ${a.status}`);
    this.endLease(a, 'lease_expired');
    return a;
  }

  async admin(req, res, url, send) {
    if (!sameSecret(this.bearer(req) || '', this.adminToken)) throw new ApiError(401, 'unauthorized', 'admin token refused');
    const p = url.pathname;
    let m;
    if (req.method === 'GET' && p === '/admin/assignments') return send(200, [...this.assignments.values()].map((a) => this.summary(a)));
    if (req.method === 'GET' && p === '/admin/nodes') {
      return send(200, [...this.nodes.values()].map((n) => this.nodeRecord(n)));
    }
    if (req.method === 'GET' && p === '/admin/store-log') return send(200, this.store.log);
    if (req.method === 'POST' && p === '/admin/documents') {
      const bytes = await readBody(req, this.maxDocumentBytes);
      const config = url.searchParams.get('request_config');
      let requestConfig = null;
      if (config) {
        try {
          requestConfig = JSON.parse(config);
        } catch {
          throw new ApiError(400, 'invalid_request', 'request_config is not JSON');
        }
      }
      const a = await this.submit({ filename: url.searchParams.get('filename'), bytes,
        contentType: req.headers['content-type'] || 'application/pdf', requestConfig,
        throttle: Number(url.searchParams.get('throttle') || 0),
        wrongDigestOnce: url.searchParams.get('fault') === 'wrong_digest_once' });
      return send(201, this.summary(a));
    }
    if ((m = /^\/admin\/assignments\/([^/]+)$/.exec(p)) && req.method === 'GET') {
      const a = this.find(m[1]);
      return send(200, { ...this.summary(a), events: a.events });
    }
    if ((m = /^\/admin\/assignments\/([^/]+)\/(cancel|expire)$/.exec(p)) && req.method === 'POST') {
      return send(200, this.summary(m[2] === 'cancel' ? this.cancel(m[1]) : this.expire(m[1])));
    }
    if ((m = /^\/admin\/assignments\/([^/]+)\/throttle$/.exec(p)) && req.method === 'POST') {
      const a = this.find(m[1]);
      const rate = Number(url.searchParams.get('bytes_per_second') || 0);
      if (rate > 0) this.store.throttles.set(a.inputKey, rate);
      else this.store.throttles.delete(a.inputKey);
      return send(200, this.summary(a));
    }
    if ((m = /^\/admin\/assignments\/([^/]+)\/results\/([^/]+)$/.exec(p)) && req.method === 'GET') {
      const a = this.find(m[1]);
      const art = (a.artifacts || []).find((x) => x.type === m[2]);
      if (!art) throw new ApiError(404, 'not_found', `no ${m[2]} result for ${a.id}`);
      const stream = await this.store.read(art.object_key);
      res.writeHead(200, { 'Content-Type': RESULT_CONTENT_TYPES[art.type] || 'application/octet-stream',
        'Content-Length': art.size, 'Content-Disposition': `attachment; filename="${art.filename}"` });
      return stream.pipe(res);
    }
    throw new ApiError(404, 'not_found', `no admin route ${req.method} ${p}`);
  }
}

module.exports = { Coordinator, RESULT_CONTENT_TYPES, RESULT_FILENAMES };
