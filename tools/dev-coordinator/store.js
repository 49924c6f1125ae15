// The object store of the development pool: s3rver on an internal loopback port, and in front of
// it the public port that the agent's pre-signed URLs point at. The front checks each request's
// AWS Signature V4 query signature (s3rver checks none), refuses PUTs without a length, records
// part ETags, can slow down downloads, and keeps a log of what it served.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { pipeline } = require('node:stream/promises');
const S3rver = require('s3rver');
const {
  S3Client, PutObjectCommand, GetObjectCommand, HeadObjectCommand, UploadPartCommand,
  CreateMultipartUploadCommand, CompleteMultipartUploadCommand,
} = require('@aws-sdk/client-s3');
const { getSignedUrl } = require('@aws-sdk/s3-request-presigner');

// The SDK is pinned to the last release that runs on Debian 12's Node.js 18, and tells so on every
// start there; that notice is for the SDK's maintainers' users, not for the pool's.
const emitWarning = process.emitWarning;
process.emitWarning = function filteredWarning(warning, ...rest) {
  if (String(warning).startsWith('NodeDeprecationWarning: The AWS SDK')) return undefined;
  return emitWarning.call(process, warning, ...rest);
};

const REGION = 'us-east-1';
const BUCKET = 'inkfold';
// Query parameters of a V4 query signature; the front removes them before passing a request on.
const AUTH_PARAMS = ['X-Amz-Algorithm', 'X-Amz-Credential', 'X-Amz-Date', 'X-Amz-Expires',
  'X-Amz-SignedHeaders', 'X-Amz-Signature', 'X-Amz-Security-Token', 'X-Amz-Content-Sha256'];

// RFC 3986 encoding as V4 signing wants it: everything but unreserved characters.
function uriEncode(text, keepSlash) {
  let out = encodeURIComponent(text).replace(/[!'()*]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase());
  if (keepSlash) out = out.replace(/%2F/g, '/');
  return out;
}

function hmac(key, text) { return crypto.createHmac('sha256', key).update(text, 'utf8').digest(); }
function sha256Hex(text) { return crypto.createHash('sha256').update(text, 'utf8').digest('hex'); }

// Parses "20250101T000000Z".
function parseAmzDate(text) {
  const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(text || '');
  return m ? Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]) : NaN;
}

// Checks the V4 query signature of a request. Returns null when it is good, else the reason.
function checkQuerySignature(req, url, credentials, now = Date.now()) {
  const q = url.searchParams;
  for (const name of ['X-Amz-Algorithm', 'X-Amz-Credential', 'X-Amz-Date', 'X-Amz-Expires',
    'X-Amz-SignedHeaders', 'X-Amz-Signature']) {
    if (!q.has(name)) return `missing ${name}`;
  }
  if (q.get('X-Amz-Algorithm') !== 'AWS4-HMAC-SHA256') return 'unsupported algorithm';
  const [accessKey, day, region, service, terminal] = q.get('X-Amz-Credential').split('/');
  if (accessKey !== credentials.accessKeyId || service !== 's3' || terminal !== 'aws4_request') {
    return 'unknown credential';
  }
  const amzDate = q.get('X-Amz-Date');
  const signedAt = parseAmzDate(amzDate);
  const expires = Number(q.get('X-Amz-Expires'));
  if (!Number.isFinite(signedAt) || !amzDate.startsWith(day) || !Number.isInteger(expires)) return 'malformed date';
  if (now > signedAt + expires * 1000) return 'request has expired';
  if (signedAt > now + 15 * 60 * 1000) return 'request is not yet valid';

  const signedHeaders = q.get('X-Amz-SignedHeaders').split(';');
  if (!signedHeaders.includes('host')) return 'host is not signed';
  const canonicalHeaders = [];
  for (const name of signedHeaders) {
    const value = req.headers[name];
    if (value === undefined) return `signed header ${name} is missing`;
    canonicalHeaders.push(`${name}:${String(value).trim().replace(/\s+/g, ' ')}\n`);
  }
  const query = [...q.entries()]
    .filter(([name]) => name !== 'X-Amz-Signature')
    .map(([name, value]) => [uriEncode(name), uriEncode(value)])
    .sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : a[1] < b[1] ? -1 : a[1] > b[1] ? 1 : 0))
    .map(([name, value]) => `${name}=${value}`)
    .join('&');
  const canonicalPath = url.pathname.split('/').map((s) => uriEncode(decodeURIComponent(s))).join('/');
  const payloadHash = q.get('X-Amz-Content-Sha256') || 'UNSIGNED-PAYLOAD';
  const canonical = [req.method, canonicalPath, query, canonicalHeaders.join(''), signedHeaders.join(';'),
    payloadHash].join('\n');
  const scope = `${day}/${region}/${service}/aws4_request`;
  const toSign = ['AWS4-HMAC-SHA256', amzDate, scope, sha256Hex(canonical)].join('\n');
  let key = hmac('AWS4' + credentials.secretAccessKey, day);
  key = hmac(key, region);
  key = hmac(key, service);
  key = hmac(key, 'aws4_request');
  const expected = Buffer.from(hmac(key, toSign).toString('hex'));
  const given = Buffer.from(q.get('X-Amz-Signature'));
  if (expected.length !== given.length || !crypto.timingSafeEqual(expected, given)) return 'signature does not match';
  return null;
}

function s3Error(res, status, code, message) {
  const body = `<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>${code}</Code><Message>${message}</Message></Error>\n`;
  res.writeHead(status, { 'Content-Type': 'application/xml', 'Content-Length': Buffer.byteLength(body), Connection: 'close' });
  res.end(body);
}

// Passes a body on at no more than `rate` bytes a second.
async function pipeThrottled(from, to, rateOf) {
  for await (const chunk of from) {
    for (let at = 0; at < chunk.length;) {
      const rate = rateOf();
      const step = rate > 0 ? Math.max(1, Math.min(chunk.length - at, Math.floor(rate / 10))) : chunk.length - at;
      if (to.destroyed) break;
      if (!to.write(chunk.subarray(at, at + step))) {
        await new Promise((resolve) => {
          const done = () => {
            to.off('drain', done);
            to.off('close', done);
            resolve();
          };
          to.on('drain', done);
          to.on('close', done);
        });
      }
      at += step;
      if (rate > 0) await new Promise((r) => setTimeout(r, (step / rate) * 1000));
    }
    if (to.destroyed) {
      from.destroy();
      return;
    }
  }
  to.end();
}

class ObjectStore {
  constructor({ directory, host = '127.0.0.1', port = 0 }) {
    this.directory = directory;
    this.host = host;
    this.port = port;
    // A fresh key per start: URLs of an earlier pool stop working, and nothing is built in.
    this.credentials = {
      accessKeyId: 'dev-' + crypto.randomBytes(6).toString('hex'),
      secretAccessKey: crypto.randomBytes(24).toString('base64'),
    };
    this.log = [];           // {method, key, upload_id, part_number, range, status, reason}
    this.partETags = new Map();  // `${uploadId}/${partNumber}` -> ETag as the store answered it
    this.throttles = new Map();  // object key -> bytes per second for GETs
    this.sockets = new Set();
  }

  async start() {
    fs.mkdirSync(this.directory, { recursive: true, mode: 0o700 });
    this.s3rver = new S3rver({ address: this.host, port: 0, silent: true, directory: this.directory,
      configureBuckets: [{ name: BUCKET }] });
    const { port: innerPort } = await this.s3rver.run();
    this.innerPort = innerPort;
    const inner = `http://${this.host}:${innerPort}`;
    // The coordinator's own calls go straight to s3rver; the agent only ever sees the front.
    this.direct = new S3Client({ region: REGION, endpoint: inner, forcePathStyle: true,
      credentials: { accessKeyId: 'S3RVER', secretAccessKey: 'S3RVER' },
      requestChecksumCalculation: 'WHEN_REQUIRED', responseChecksumValidation: 'WHEN_REQUIRED' });

    this.server = http.createServer((req, res) => this.handle(req, res).catch((err) => {
      if (!res.headersSent) s3Error(res, 500, 'InternalError', String(err.message || err));
      else res.destroy();
    }));
    this.server.on('connection', (s) => { this.sockets.add(s); s.on('close', () => this.sockets.delete(s)); });
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(this.port, this.host, resolve);
    });
    this.port = this.server.address().port;
    this.url = `http://${this.host}:${this.port}`;
    this.signer = new S3Client({ region: REGION, endpoint: this.url, forcePathStyle: true,
      credentials: this.credentials, requestChecksumCalculation: 'WHEN_REQUIRED',
      responseChecksumValidation: 'WHEN_REQUIRED' });
    return this;
  }

  async stop() {
    for (const s of this.sockets) s.destroy();
    if (this.server) await new Promise((r) => this.server.close(r));
    if (this.s3rver) await this.s3rver.close();
  }

  async handle(req, res) {
    const url = new URL(req.url, this.url);
    const prefix = `/${BUCKET}/`;
    const key = url.pathname.startsWith(prefix) ? decodeURIComponent(url.pathname.slice(prefix.length)) : '';
    const entry = { method: req.method, key, upload_id: url.searchParams.get('uploadId') || undefined,
      part_number: url.searchParams.has('partNumber') ? Number(url.searchParams.get('partNumber')) : undefined,
      range: req.headers.range, content_length: req.headers['content-length'] };
    this.log.push(entry);
    const refuse = (status, code, reason) => {
      entry.status = status;
      entry.reason = reason;
      req.resume();
      s3Error(res, status, code, reason);
    };

    if (!['GET', 'HEAD', 'PUT'].includes(req.method)) return refuse(405, 'MethodNotAllowed', 'only pre-signed GET and PUT are served');
    if (!key) return refuse(404, 'NoSuchBucket', 'no such bucket');
    const bad = checkQuerySignature(req, url, this.credentials);
    if (bad) return refuse(403, 'SignatureDoesNotMatch', bad);
    if (req.method === 'PUT' && req.headers['content-length'] === undefined) {
      return refuse(411, 'MissingContentLength', 'a PUT must give Content-Length');
    }

    for (const name of AUTH_PARAMS) url.searchParams.delete(name);
    const headers = { ...req.headers, host: `${this.host}:${this.innerPort}` };
    delete headers.connection;
    delete headers.expect;
    const upstream = http.request({ host: this.host, port: this.innerPort, method: req.method,
      path: url.pathname + url.search, headers });
    const answer = await new Promise((resolve, reject) => {
      upstream.once('response', resolve);
      upstream.on('error', reject);  // also after the answer began: the pipeline below ends it
      req.pipe(upstream);
    });
    entry.status = answer.statusCode;
    if (req.method === 'PUT' && entry.upload_id && answer.statusCode === 200 && answer.headers.etag) {
      this.partETags.set(`${entry.upload_id}/${entry.part_number}`, answer.headers.etag);
    }
    const out = { ...answer.headers };
    delete out.connection;
    delete out['keep-alive'];
    res.writeHead(answer.statusCode, out);
    // A client that goes away (an agent killed mid-download) ends the request to s3rver too.
    res.on('close', () => answer.destroy());
    if (req.method === 'GET' && this.throttles.has(key)) {
      await pipeThrottled(answer, res, () => this.throttles.get(key) || 0);
    } else {
      await pipeline(answer, res).catch(() => {});
    }
  }

  // ---- the coordinator's side ----

  async putObject(key, body, contentType) {
    await this.direct.send(new PutObjectCommand({ Bucket: BUCKET, Key: key, Body: body, ContentType: contentType,
      ContentLength: body.length }));
  }

  async head(key) {
    try {
      return await this.direct.send(new HeadObjectCommand({ Bucket: BUCKET, Key: key }));
    } catch (err) {
      if (err.$metadata && err.$metadata.httpStatusCode === 404) return null;
      throw err;
    }
  }

  // The object's bytes as a readable stream (the coordinator reads results back with it).
  async read(key) {
    const out = await this.direct.send(new GetObjectCommand({ Bucket: BUCKET, Key: key }));
    return out.Body;
  }

  async digest(key) {
    const hash = crypto.createHash('sha256');
    let size = 0;
    for await (const chunk of await this.read(key)) {
      hash.update(chunk);
      size += chunk.length;
    }
    return { size, sha256: hash.digest('hex') };
  }

  signGet(key, expiresIn) {
    return getSignedUrl(this.signer, new GetObjectCommand({ Bucket: BUCKET, Key: key }), { expiresIn });
  }

  // A single PUT bound to its content type and digest: both are signed headers the agent must send.
  async signPut(key, contentType, sha256, expiresIn) {
    const url = await getSignedUrl(this.signer,
      new PutObjectCommand({ Bucket: BUCKET, Key: key, ContentType: contentType, Metadata: { 'inkfold-sha256': sha256 } }),
      { expiresIn, signableHeaders: new Set(['content-type']), unhoistableHeaders: new Set(['x-amz-meta-inkfold-sha256']) });
    return { url, requiredHeaders: { 'Content-Type': contentType, 'X-Amz-Meta-Inkfold-Sha256': sha256 } };
  }

  async createMultipart(key, contentType, sha256) {
    const out = await this.direct.send(new CreateMultipartUploadCommand({ Bucket: BUCKET, Key: key,
      ContentType: contentType, Metadata: { 'inkfold-sha256': sha256 } }));
    return out.UploadId;
  }

  signPart(key, uploadId, partNumber, expiresIn) {
    return getSignedUrl(this.signer, new UploadPartCommand({ Bucket: BUCKET, Key: key, UploadId: uploadId,
      PartNumber: partNumber }), { expiresIn });
  }

  async completeMultipart(key, uploadId, parts) {
    await this.direct.send(new CompleteMultipartUploadCommand({ Bucket: BUCKET, Key: key, UploadId: uploadId,
      MultipartUpload: { Parts: parts.map((p) => ({ PartNumber: p.part_number, ETag: p.etag })) } }));
  }

  // s3rver has no AbortMultipartUpload: its parts lie in a folder of its own, removed here.
  abortMultipart(uploadId) {
    if (!/^[0-9a-f]+$/.test(uploadId)) return;
    const uploads = this.s3rver.store.getResourcePath(BUCKET, undefined, 'uploads');
    fs.rmSync(path.join(uploads, uploadId), { recursive: true, force: true });
    for (const k of [...this.partETags.keys()]) if (k.startsWith(uploadId + '/')) this.partETags.delete(k);
  }
}

module.exports = { ObjectStore, checkQuerySignature, BUCKET };
