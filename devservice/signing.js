'use strict';
// Owner-signed commands: the test keys this service signs connect requests
// with, the canonical JSON of a signed payload and the signing base the agent
// rebuilds to verify them.

const crypto = require('node:crypto');

const DOMAIN = 'pontis-cmd-v1';

// Canonical JSON: no white space, object members sorted by the bytes of their
// UTF-8 keys, "<", ">" and "&" left as they are. Enough for the payloads this
// service signs (flags); numbers would keep JSON.stringify's text, and U+2028
// or lone surrogates would not be written the agent's way.
function canonicalize(value) {
  if (value === null || typeof value !== 'object') return JSON.stringify(value ?? null);
  if (Array.isArray(value)) return `[${value.map(canonicalize).join(',')}]`;
  const keys = Object.keys(value).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  return `{${keys.map((k) => `${JSON.stringify(k)}:${canonicalize(value[k])}`).join(',')}}`;
}

function putStr(parts, s) {
  putBytes(parts, Buffer.from(s, 'utf8'));
}

function putBytes(parts, b) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(b.length);
  parts.push(len, b);
}

function putU64(parts, n) {
  const b = Buffer.alloc(8);
  b.writeBigInt64BE(BigInt(n));
  parts.push(b);
}

// The byte string that is signed; realm is bound in only when not empty.
function signingBase({ alg = 'ed25519', command, target, extra = '', keyId, payload, issuedAt, counter = 0, nonce, realm = '' }) {
  const parts = [];
  putStr(parts, DOMAIN);
  putStr(parts, alg || 'ed25519');
  putStr(parts, command);
  putStr(parts, target);
  putStr(parts, extra);
  putStr(parts, keyId);
  putBytes(parts, crypto.createHash('sha256').update(canonicalize(payload)).digest());
  putU64(parts, issuedAt);
  putU64(parts, counter);
  putStr(parts, nonce);
  if (realm) {
    putStr(parts, 'realm');
    putStr(parts, realm);
  }
  return Buffer.concat(parts);
}

// Raw public key bytes: 32 for Ed25519, the uncompressed P-256 point (65) for ES256.
function rawPublicKey(alg, publicKey) {
  const jwk = publicKey.export({ format: 'jwk' });
  if (alg === 'ed25519') return Buffer.from(jwk.x, 'base64url');
  return Buffer.concat([Buffer.from([4]), Buffer.from(jwk.x, 'base64url'), Buffer.from(jwk.y, 'base64url')]);
}

// One Ed25519 and one P-256 key, made at start and forgotten at exit.
class Signer {
  constructor() {
    this.keys = new Map();
    this.keys.set('ed25519', { keyId: 'dev-ed25519', ...crypto.generateKeyPairSync('ed25519') });
    this.keys.set('es256', { keyId: 'dev-es256', ...crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' }) });
  }

  // "Ed25519" / "ES256" in any letter case → "ed25519" / "es256".
  static algName(alg = 'ed25519') {
    const a = String(alg).toLowerCase();
    if (!['ed25519', 'es256'].includes(a)) throw new Error('alg must be "Ed25519" or "ES256"');
    return a;
  }

  // {key id: "<alg>:<base64 public key>"}, the form a pinned key is configured in.
  pinnedKeys() {
    const out = {};
    for (const [alg, k] of this.keys) out[k.keyId] = `${alg}:${rawPublicKey(alg, k.publicKey).toString('base64')}`;
    return out;
  }

  keyId(alg) {
    return this.keys.get(Signer.algName(alg)).keyId;
  }

  // Signature in standard base64: Ed25519 over the base itself, ES256 as r‖s
  // (32 bytes each) over the SHA-256 of the base.
  sign(alg, base) {
    const name = Signer.algName(alg);
    const { privateKey } = this.keys.get(name);
    const sig = name === 'ed25519' ? crypto.sign(null, base, privateKey) : crypto.sign('sha256', base, { key: privateKey, dsaEncoding: 'ieee-p1363' });
    return sig.toString('base64');
  }
}

module.exports = { Signer, canonicalize, signingBase, rawPublicKey };
