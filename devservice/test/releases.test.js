'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { startService } = require('../testkit');

let svc;
before(async () => {
  svc = await startService(['--tls']);
});
after(async () => {
  await svc.stop();
});

const binary = Buffer.from('#!/bin/sh\necho new\n');

function verify(keyB64, bytes, sigB64) {
  const key = crypto.createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: Buffer.from(keyB64, 'base64').toString('base64url') }, format: 'jwk' });
  return crypto.verify(null, bytes, key, Buffer.from(sigB64.trim(), 'base64'));
}

test('a published release is signed and its binary served with the listed hash', async () => {
  const { status, body } = await svc.api('POST', '/api/releases', {
    entries: [{ version: '1.2.3', name: 'agent', binary_base64: binary.toString('base64') }],
  });
  assert.equal(status, 200);
  const manifest = await svc.request('GET', '/releases/update.json');
  const sig = await svc.request('GET', '/releases/update.json.sig');
  assert.ok(verify(body.public_key, Buffer.from(manifest.text), sig.text));
  const entry = JSON.parse(manifest.text).components.remote;
  assert.equal(entry.sha256, crypto.createHash('sha256').update(binary).digest('hex'));
  const bin = await svc.request('GET', new URL(entry.url).pathname);
  assert.equal(bin.text, binary.toString());
});

test('switches: tampered, bad and missing signatures, padding and redirect chains', async () => {
  const publish = (extra) => svc.api('POST', '/api/releases', { entries: [{ version: '1.0.0', binary_base64: 'AA==' }], ...extra });
  const key = (await svc.api('GET', '/api/releases/key')).body.public_key;
  for (const [extra, verifies] of [[{ tamper: true }, false], [{ signature: 'bad' }, false], [{ pad_to: 5 << 20 }, true]]) {
    await publish(extra);
    const m = await svc.request('GET', '/releases/update.json');
    const s = await svc.request('GET', '/releases/update.json.sig');
    assert.equal(verify(key, Buffer.from(m.text), s.text), verifies, JSON.stringify(extra));
    if (extra.pad_to) assert.ok(m.text.length >= 5 << 20);
  }
  await publish({ signature: 'missing' });
  assert.equal((await svc.request('GET', '/releases/update.json.sig')).status, 404);

  const { body } = await publish({ redirects: 2, redirect_to_http: true });
  let url = body.entries[0].url;
  const seen = [];
  while (url.startsWith(svc.url)) {
    const r = await svc.request('GET', new URL(url).pathname);
    if (r.status !== 302) break;
    url = r.headers.location;
    seen.push(url);
  }
  assert.equal(seen.length, 2);
  assert.match(seen[1], /^http:\/\/127\.0\.0\.1:\d+\/releases\/bin\/pontis-remote$/);
});
