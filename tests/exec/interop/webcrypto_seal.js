'use strict';
// A sender written with the browser's WebCrypto: seals bytes to a published
// P-256 key (ECDH, HKDF-SHA-256 "pontis-secret-v1", AES-256-GCM with the
// session id as associated data). Answers {epk, iv, ct} in standard base64.
async function pontisSeal(publicB64, session, plainBytes) {
  const b64 = (bytes) => btoa(String.fromCharCode(...new Uint8Array(bytes)));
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
