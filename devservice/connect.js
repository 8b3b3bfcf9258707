'use strict';
// The connect request the service publishes to a device when a supporter
// asks to connect, optionally signed with an owner key.

const { randomId } = require('./state');
const { Signer, signingBase } = require('./signing');

// Members of the control call that steer how the request is made; all other
// members are copied into the request as they are.
const STEERING = new Set(['machine_id', 'signed', 'signed_owner']);
const SIGNATURE = ['alg', 'key_id', 'nonce', 'issued_at', 'sig'];

// params: {session_id, target_id, signed?, alg?, signed_owner?, key_id?,
// nonce?, issued_at?, …members of the request}. With signed, the signature
// covers the final owner flag (or signed_owner, to make a request whose
// owner flag was changed after signing) and target id; alg, key_id, nonce
// and issued_at default to the key of that algorithm, a random nonce and now.
function buildConnectRequest(params, signer, now = Date.now()) {
  const msg = {
    type: 'connect',
    session_id: params.session_id,
    target_id: params.target_id,
    from: '',
    operator: '',
    claim: false,
    owner: false,
    audio: false,
    password: '',
    support: false,
    ai_exec: false,
  };
  for (const [k, v] of Object.entries(params)) if (!STEERING.has(k)) msg[k] = v;
  if (!params.signed) return msg;

  const given = Object.fromEntries(SIGNATURE.map((k) => [k, msg[k]]));
  for (const k of SIGNATURE) delete msg[k];
  msg.alg = Signer.algName(given.alg ?? 'ed25519');
  msg.key_id = given.key_id ?? signer.keyId(msg.alg);
  msg.nonce = given.nonce ?? randomId();
  msg.issued_at = given.issued_at ?? now;
  const base = signingBase({
    alg: msg.alg,
    command: 'remote.connect',
    target: msg.target_id,
    keyId: msg.key_id,
    payload: { owner: (params.signed_owner ?? msg.owner) === true },
    issuedAt: msg.issued_at,
    nonce: msg.nonce,
  });
  msg.sig = signer.sign(msg.alg, base);
  return msg;
}

module.exports = { buildConnectRequest };
