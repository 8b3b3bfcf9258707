'use strict';
// A sender written with node:crypto: seals each value to a published key.
//   node seal_node.js PUBLIC_KEY_B64 SESSION_ID VALUE_B64...
// prints a JSON array of {epk, iv, ct}.
const crypto = require('node:crypto');

function seal(publicB64, session, plain) {
  const ecdh = crypto.createECDH('prime256v1');
  const epk = ecdh.generateKeys(); // the uncompressed point
  const shared = ecdh.computeSecret(Buffer.from(publicB64, 'base64'));
  const key = Buffer.from(crypto.hkdfSync('sha256', shared, Buffer.alloc(0), Buffer.from('pontis-secret-v1'), 32));
  const iv = crypto.randomBytes(12);
  const cipher = crypto.createCipheriv('aes-256-gcm', key, iv);
  cipher.setAAD(Buffer.from(session, 'utf8'));
  const ct = Buffer.concat([cipher.update(plain), cipher.final(), cipher.getAuthTag()]);
  return { epk: epk.toString('base64'), iv: iv.toString('base64'), ct: ct.toString('base64') };
}

const [publicB64, session, ...values] = process.argv.slice(2);
process.stdout.write(JSON.stringify(values.map((v) => seal(publicB64, session, Buffer.from(v, 'base64')))));
