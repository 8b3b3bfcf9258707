'use strict';
// Seals bytes in the browser with WebCrypto to the worker's published P-256
// key: ECDH with a fresh key of our own, HKDF-SHA-256 (no salt, info
// "pontis-secret-v1") to an AES-256-GCM key, a random 12-byte nonce, and the
// session id as associated data. Answers {epk, iv, ct} in standard base64.
// Written apart from the worker's code, so the tests check one against the other.
async function pontisSeal(publicB64, session, plainBytes) {
  const b64 = (buf) => {
    const bytes = new Uint8Array(buf);
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return btoa(s);
  };
  const raw = Uint8Array.from(atob(publicB64), (c) => c.charCodeAt(0));
  const curve = { name: 'ECDH', namedCurve: 'P-256' };
  const peer = await crypto.subtle.importKey('raw', raw, curve, false, []);
  const eph = await crypto.subtle.generateKey(curve, true, ['deriveBits']);
  const shared = await crypto.subtle.deriveBits({ name: 'ECDH', public: peer }, eph.privateKey, 256);
  const ikm = await crypto.subtle.importKey('raw', shared, 'HKDF', false, ['deriveKey']);
  const key = await crypto.subtle.deriveKey(
    { name: 'HKDF', hash: 'SHA-256', salt: new Uint8Array(0), info: new TextEncoder().encode('pontis-secret-v1') },
    ikm,
    { name: 'AES-GCM', length: 256 },
    false,
    ['encrypt'],
  );
  const iv = crypto.getRandomValues(new Uint8Array(12));
  const ct = await crypto.subtle.encrypt(
    { name: 'AES-GCM', iv, additionalData: new TextEncoder().encode(session), tagLength: 128 },
    key,
    plainBytes,
  );
  const epk = await crypto.subtle.exportKey('raw', eph.publicKey);
  return { epk: b64(epk), iv: b64(iv), ct: b64(ct) };
}

// A text (UTF-8) sealed the same way.
function pontisSealText(publicB64, session, text) {
  return pontisSeal(publicB64, session, new TextEncoder().encode(text));
}
