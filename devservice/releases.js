'use strict';
// Releases for the agent's self-update: a release manifest signed with a test
// Ed25519 key, its detached ".sig", the binaries it names, and a repository's
// latest release in the repository host's API form. Tests publish a release
// through the control API and choose how the answers misbehave: a manifest
// changed after signing, a bad or missing signature, a wrong hash, a manifest
// padded past a size, and redirect chains in front of a binary.
//
//   POST /api/releases          publish (body below); answers the manifest URL,
//                               the public key and each entry as published
//   GET  /api/releases/key      {public_key} (standard base64, 32 bytes)
//   GET  /api/releases/stats    {binary_requests} (GETs of /releases/bin/… and hops)
//   POST /api/releases/github   {repo:"owner/name", release:{tag_name,…}}
//   GET  /releases/update.json, /releases/update.json.sig
//   GET  /releases/bin/<name>, /releases/hop/<n>/<name> (n redirects, then the binary)
//   GET  /repos/<owner>/<name>/releases/latest
//
// Publish body: {entries:[{component="remote", channel (absent: "components"),
// version, name, binary_path | binary_base64, url?, sha256?, size_bytes?}],
// release_notes?, tamper?, signature: "good"|"bad"|"missing", pad_to?,
// redirects?, redirect_to_http?}. An entry's url, sha256 and size_bytes
// replace the computed ones when given (null leaves the member out).

const crypto = require('node:crypto');
const fs = require('node:fs');
const { HttpError } = require('./control');

const NAME = /^[\w.-]+$/;

function readJSON(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      try {
        const text = Buffer.concat(chunks).toString('utf8');
        resolve(text.trim() === '' ? {} : JSON.parse(text));
      } catch (e) {
        reject(new HttpError(400, `invalid JSON body: ${e.message}`));
      }
    });
    req.on('error', reject);
  });
}

function sendJSON(res, status, body) {
  res.writeHead(status, { 'content-type': 'application/json', 'cache-control': 'no-store' }).end(JSON.stringify(body));
}

function createReleases({ baseURL }) {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
  const publicKeyB64 = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url').toString('base64');
  let published = null; // {manifest: Buffer, signature: string|null, binaries: Map, redirects, redirectToHttp}
  const github = new Map();
  let binaryRequests = 0;

  function binaryOf(entry) {
    if (typeof entry.binary_path === 'string') return fs.readFileSync(entry.binary_path);
    if (typeof entry.binary_base64 === 'string') return Buffer.from(entry.binary_base64, 'base64');
    throw new HttpError(400, 'entry needs binary_path or binary_base64');
  }

  function publish(body) {
    const entries = Array.isArray(body.entries) ? body.entries : [];
    const redirects = Number(body.redirects ?? 0);
    if (!Number.isInteger(redirects) || redirects < 0 || redirects > 20) throw new HttpError(400, 'redirects: 0…20');
    const binaries = new Map();
    const manifest = { manifest_version: 1, released_at: new Date().toISOString(), release_notes: String(body.release_notes ?? ''), components: {}, channels: {} };
    const described = [];
    for (const e of entries) {
      if (typeof e.version !== 'string') throw new HttpError(400, 'entry needs a version');
      const name = String(e.name ?? 'pontis-remote');
      if (!NAME.test(name)) throw new HttpError(400, 'bad binary name');
      const bytes = binaryOf(e);
      binaries.set(name, bytes);
      const path = redirects > 0 ? `/releases/hop/${redirects}/${name}` : `/releases/bin/${name}`;
      const item = {
        version: e.version,
        url: `${baseURL()}${path}`,
        sha256: crypto.createHash('sha256').update(bytes).digest('hex'),
        size_bytes: bytes.length,
      };
      for (const k of ['url', 'sha256', 'size_bytes']) {
        if (k in e) {
          if (e[k] === null) delete item[k];
          else item[k] = e[k];
        }
      }
      const component = String(e.component ?? 'remote');
      if (typeof e.channel === 'string') (manifest.channels[e.channel] ??= {})[component] = item;
      else manifest.components[component] = item;
      described.push({ component, channel: e.channel ?? null, ...item });
    }
    let text = JSON.stringify(manifest);
    const padTo = Number(body.pad_to ?? 0);
    if (padTo > text.length) {
      manifest.release_notes += ' '.repeat(padTo - text.length);
      text = JSON.stringify(manifest);
    }
    let bytes = Buffer.from(text);
    let signature = crypto.sign(null, bytes, privateKey).toString('base64');
    if (body.signature === 'bad') signature = crypto.sign(null, Buffer.from('something else'), privateKey).toString('base64');
    if (body.signature === 'missing') signature = null;
    // Changed after signing: the signature no longer covers these bytes.
    if (body.tamper) bytes = Buffer.from(text.replace(/"version":"/, '"version":"9'));
    published = { manifest: bytes, signature, binaries, redirectToHttp: body.redirect_to_http === true };
    return { manifest_url: `${baseURL()}/releases/update.json`, public_key: publicKeyB64, entries: described };
  }

  function hop(res, n, name) {
    let target = n > 1 ? `${baseURL()}/releases/hop/${n - 1}/${name}` : `${baseURL()}/releases/bin/${name}`;
    if (published.redirectToHttp && n === 1) target = target.replace(/^https:/, 'http:');
    res.writeHead(302, { location: target }).end();
  }

  return async function handle(req, res) {
    const { pathname } = new URL(req.url, 'http://localhost');
    if (pathname === '/api/releases/key' && req.method === 'GET') {
      sendJSON(res, 200, { public_key: publicKeyB64 });
      return true;
    }
    if (pathname === '/api/releases/stats' && req.method === 'GET') {
      sendJSON(res, 200, { binary_requests: binaryRequests });
      return true;
    }
    if (pathname === '/api/releases' && req.method === 'POST') {
      try {
        sendJSON(res, 200, publish(await readJSON(req)));
      } catch (e) {
        sendJSON(res, e.status ?? 400, { error: e.message });
      }
      return true;
    }
    if (pathname === '/api/releases/github' && req.method === 'POST') {
      const body = await readJSON(req).catch(() => ({}));
      if (typeof body.repo !== 'string' || typeof body.release !== 'object') {
        sendJSON(res, 400, { error: 'repo and release required' });
      } else {
        github.set(body.repo, body.release);
        sendJSON(res, 200, {});
      }
      return true;
    }
    if (req.method !== 'GET') return false;
    const repo = /^\/repos\/([^/]+\/[^/]+)\/releases\/latest$/.exec(pathname);
    if (repo) {
      const release = github.get(decodeURIComponent(repo[1]));
      if (release) sendJSON(res, 200, release);
      else sendJSON(res, 404, { message: 'Not Found' });
      return true;
    }
    if (!pathname.startsWith('/releases/')) return false;
    const notFound = () => res.writeHead(404, { 'content-type': 'text/plain' }).end('not found\n');
    if (!published) {
      notFound();
      return true;
    }
    if (pathname === '/releases/update.json') {
      res.writeHead(200, { 'content-type': 'application/json', 'content-length': published.manifest.length }).end(published.manifest);
    } else if (pathname === '/releases/update.json.sig') {
      if (published.signature === null) notFound();
      else res.writeHead(200, { 'content-type': 'text/plain' }).end(`${published.signature}\n`);
    } else {
      const bin = /^\/releases\/bin\/([\w.-]+)$/.exec(pathname);
      const hopped = /^\/releases\/hop\/(\d+)\/([\w.-]+)$/.exec(pathname);
      if (bin || hopped) binaryRequests++;
      if (bin && published.binaries.has(bin[1])) {
        const bytes = published.binaries.get(bin[1]);
        res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': bytes.length }).end(bytes);
      } else if (hopped && Number(hopped[1]) > 0) {
        hop(res, Number(hopped[1]), hopped[2]);
      } else {
        notFound();
      }
    }
    return true;
  };
}

module.exports = { createReleases };
