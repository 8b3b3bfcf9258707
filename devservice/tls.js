'use strict';
// A throw-away certificate authority and a server certificate signed by it,
// made with the openssl command-line tool in a temporary directory, so that
// clients can be tested against HTTPS with a CA file they are given.

const { execFile } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { promisify } = require('node:util');

const run = promisify(execFile);

// "localhost,127.0.0.1" → "DNS:localhost,IP:127.0.0.1".
function subjectAltNames(names) {
  if (names.length === 0) throw new Error('--tls-names: at least one name');
  return names.map((n) => (net.isIP(n) ? `IP:${n}` : `DNS:${n}`)).join(',');
}

// Resolves to {dir, caFile, key, cert} (key and cert as PEM text).
async function makeCertificates(names) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'devservice-tls-'));
  try {
    return await makeIn(dir, names);
  } catch (e) {
    fs.rmSync(dir, { recursive: true, force: true });
    throw new Error(`making the TLS certificates: ${e.message}`);
  }
}

async function makeIn(dir, names) {
  const f = (name) => path.join(dir, name);
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
  await run('openssl', ['req', '-x509', ...ec, '-keyout', f('ca.key'), '-out', f('ca.pem'), '-days', '2', '-subj', '/CN=devservice throw-away CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  await run('openssl', ['req', ...ec, '-keyout', f('server.key'), '-out', f('server.csr'), '-subj', `/CN=${names[0]}`]);
  fs.writeFileSync(f('server.ext'), [
    `subjectAltName=${subjectAltNames(names)}`,
    'basicConstraints=critical,CA:FALSE',
    'keyUsage=critical,digitalSignature',
    'extendedKeyUsage=serverAuth',
    '',
  ].join('\n'));
  await run('openssl', ['x509', '-req', '-in', f('server.csr'), '-CA', f('ca.pem'), '-CAkey', f('ca.key'), '-CAcreateserial',
    '-days', '2', '-sha256', '-extfile', f('server.ext'), '-out', f('server.pem')]);
  fs.rmSync(f('ca.key'));
  return { dir, caFile: f('ca.pem'), key: fs.readFileSync(f('server.key'), 'utf8'), cert: fs.readFileSync(f('server.pem'), 'utf8') };
}

module.exports = { makeCertificates, subjectAltNames };
