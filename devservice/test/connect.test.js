'use strict';
// Connect requests: what is published to the device, the device's answers
// over the service API, and owner signatures checked the way the agent does.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { startService, next } = require('../testkit');
const { canonicalize } = require('../signing');

let svc;
let dev; // provisioning answer of the subscribed device
let other; // a second device
let sub; // the device's presence connection
before(async () => {
  svc = await startService(['--realm', 'apps:pontis:acme']);
  const provision = async (machineId, deviceId) =>
    (await svc.api('POST', '/api/v1/remote-desktop/devices/provision', { device_id: deviceId, label: 'pc', machine_id: machineId })).body;
  dev = await provision('cn-1', 'cn-1~2');
  other = await provision('cn-9');
  sub = await svc.connect('/');
  sub.emit('AUTHENTICATION', { token: dev.device_token });
  await next(sub, 'AUTH_OK');
  sub.emit('CONSUMER', { name: 'pontis-rd-cn-1~2' });
  assert.deepEqual(await sub.emitWithAck('SUBSCRIBE', { event: 'remote-desktop', producer: 'pontis-ctl-acme', consumer: 'pontis-rd-cn-1~2' }), { ok: true });
});
after(async () => {
  sub.disconnect();
  await svc.stop();
});

const EVENT = 'CONSUME-pontis-ctl-acme-remote-desktop';

async function publish(body) {
  const got = next(sub, EVENT);
  const res = await svc.api('POST', '/api/connect-requests', body);
  assert.equal(res.status, 200, JSON.stringify(res.body));
  return { answer: res.body, consumed: await got };
}

function answer(kind, sessionId, key, body, id = 'cn-1~2') {
  const headers = { 'X-API-Key': key };
  if (body) headers['Content-Type'] = 'application/json';
  return svc.request('POST', `/api/v1/remote-desktop/devices/${id}/connect/${sessionId}/${kind}`, { headers, body: body && JSON.stringify(body) });
}

test('an unsigned connect request carries every member, extras passed through', async () => {
  const { answer: a, consumed } = await publish({ machine_id: 'cn-1', session_id: 'plain-1', operator: 'Ann', support: true, password: 'pw', audio: true });
  assert.deepEqual(consumed, {
    event: 'remote-desktop',
    message: {
      type: 'connect', session_id: 'plain-1', target_id: 'cn-1~2', from: '', operator: 'Ann', claim: false, owner: false,
      audio: true, password: 'pw', support: true, ai_exec: false,
    },
    from: 'pontis-ctl-acme',
    to: 'cn-1~2',
    msgId: a.msgId,
  });
  assert.deepEqual(Object.keys(consumed.message), ['type', 'session_id', 'target_id', 'from', 'operator', 'claim', 'owner', 'audio', 'password', 'support', 'ai_exec']);
  assert.deepEqual([a.session_id, a.delivered, a.producer], ['plain-1', 1, 'pontis-ctl-acme']);
  assert.equal((await svc.api('POST', '/api/connect-requests', { machine_id: 'nobody' })).status, 404);
});

test('the device answers a connect with its key: accept, tickets, viewer ticket, reject', async (t) => {
  const { answer: a } = await publish({ machine_id: 'cn-1~2', claim: true });
  const sid = a.session_id;

  await t.test('wrong key, unknown session or another device\'s session', async () => {
    const { consumed } = await publish({ machine_id: 'cn-9', session_id: 'for-cn-9' });
    assert.equal(consumed.message.target_id, 'cn-9', 'one realm, one subscription: the target tells devices apart');
    for (const [kind, session, key, id, want] of [
      ['accept', sid, 'forged', 'cn-1~2', 401],
      ['accept', sid, other.device_token, 'cn-1~2', 401],
      ['accept', 'no-such-session', dev.device_token, 'cn-1~2', 404],
      ['reject', 'for-cn-9', dev.device_token, 'cn-1~2', 404],
      ['viewer-ticket', sid, dev.device_token, 'cn-1~2', 400],
    ]) assert.equal((await answer(kind, session, key, undefined, id)).status, want, `${kind} ${session} ${id}`);
  });

  await t.test('accept gives an agent token the message queue takes, for tickets of this session', async () => {
    const acc = await answer('accept', sid, dev.device_token);
    assert.equal(acc.status, 200);
    const { agent_token: agentToken } = acc.json();
    assert.equal((await svc.api('GET', `/api/connect-sessions/${sid}`)).body.claim_confirmed, false);
    assert.deepEqual((await answer('accept', sid, dev.device_token, { claim_confirmed: true })).json(), { agent_token: agentToken }, 'accepting again changes nothing but the claim');

    const agentMQ = await svc.connect('/');
    agentMQ.emit('AUTHENTICATION', { token: agentToken });
    await next(agentMQ, 'AUTH_OK');
    const tickets = {};
    for (const role of ['agent', 'viewer']) {
      agentMQ.emit('REMOTE_TICKET_REQUEST', { session_id: sid, machine_id: 'cn-1~2', role });
      tickets[role] = (await next(agentMQ, 'REMOTE_TICKET')).ticket;
    }
    agentMQ.disconnect();

    const vt = await answer('viewer-ticket', sid, dev.device_token, { ticket: tickets.viewer });
    assert.deepEqual([vt.status, vt.json()], [200, {}]);
    for (const [role, ticket] of [['agent', tickets.agent], ['viewer', a.viewer_ticket]]) {
      const r = await svc.connect('/remote');
      r.emit('auth', { ticket, role, session_id: sid });
      assert.deepEqual(await next(r, 'auth_ok'), { session_id: sid, role });
      r.disconnect();
    }

    const rej = await answer('reject', sid, dev.device_token);
    assert.deepEqual([rej.status, rej.json()], [200, {}]);
    const s = (await svc.api('GET', `/api/connect-sessions/${sid}`)).body;
    assert.deepEqual(
      { accepted: s.accepted, claim_confirmed: s.claim_confirmed, agent_token: s.agent_token, viewer_ticket: s.viewer_ticket, viewer_ticket_valid: s.viewer_ticket_valid, rejected: s.rejected },
      { accepted: true, claim_confirmed: true, agent_token: agentToken, viewer_ticket: tickets.viewer, viewer_ticket_valid: true, rejected: true },
    );
    assert.equal(s.request.claim, true);
  });

  await t.test('a rejected session cannot be accepted', async () => {
    const { answer: b } = await publish({ machine_id: 'cn-1' });
    assert.equal((await answer('reject', b.session_id, dev.device_token)).status, 200);
    const acc = await answer('accept', b.session_id, dev.device_token);
    assert.deepEqual([acc.status, acc.json()], [409, { error: 'session_rejected' }]);
  });
});

// The signing base as the agent rebuilds it for a connect request.
function signingBase({ alg, target, keyId, owner, issuedAt, nonce }) {
  const str = (s) => {
    const b = Buffer.from(s, 'utf8');
    const len = Buffer.alloc(4);
    len.writeUInt32BE(b.length);
    return [len, b];
  };
  const u64 = (n) => {
    const b = Buffer.alloc(8);
    b.writeBigInt64BE(BigInt(n));
    return b;
  };
  const digest = crypto.createHash('sha256').update(`{"owner":${owner}}`).digest();
  return Buffer.concat([
    ...str('pontis-cmd-v1'), ...str(alg), ...str('remote.connect'), ...str(target), ...str(''), ...str(keyId),
    Buffer.from([0, 0, 0, 32]), digest, u64(issuedAt), u64(0), ...str(nonce),
  ]);
}

// A pinned key text ("ed25519:<base64>" / "es256:<base64>") as a node key.
function publicKey(pinned) {
  const [alg, b64] = pinned.split(':');
  const raw = Buffer.from(b64, 'base64');
  if (alg === 'ed25519') {
    assert.equal(raw.length, 32);
    return crypto.createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: raw.toString('base64url') }, format: 'jwk' });
  }
  assert.equal(alg, 'es256');
  assert.deepEqual([raw.length, raw[0]], [65, 4]);
  const jwk = { kty: 'EC', crv: 'P-256', x: raw.subarray(1, 33).toString('base64url'), y: raw.subarray(33).toString('base64url') };
  return crypto.createPublicKey({ key: jwk, format: 'jwk' });
}

function verifies(alg, key, base, sig) {
  if (alg === 'ed25519') return crypto.verify(null, base, key, sig);
  return sig.length === 64 && crypto.verify('sha256', base, { key, dsaEncoding: 'ieee-p1363' }, sig);
}

test('signed connect requests verify against the published owner keys', async () => {
  const { body: keys } = await svc.api('GET', '/api/owner-keys');
  assert.deepEqual(Object.keys(keys.command_keys).sort(), ['dev-ed25519', 'dev-es256']);

  for (const [given, alg] of [['Ed25519', 'ed25519'], ['ES256', 'es256']]) {
    const before = Date.now();
    const { consumed } = await publish({ machine_id: 'cn-1', signed: true, alg: given, owner: true });
    const m = consumed.message;
    assert.deepEqual(Object.keys(m).slice(-5), ['alg', 'key_id', 'nonce', 'issued_at', 'sig']);
    assert.equal(m.alg, alg);
    assert.ok(m.issued_at >= before && m.issued_at <= Date.now());
    const key = publicKey(keys.command_keys[m.key_id]);
    const sig = Buffer.from(m.sig, 'base64');
    const fields = { alg, target: m.target_id, keyId: m.key_id, issuedAt: m.issued_at, nonce: m.nonce };
    assert.ok(verifies(alg, key, signingBase({ ...fields, owner: true }), sig), `${alg} signature`);
    assert.ok(!verifies(alg, key, signingBase({ ...fields, owner: false }), sig), `${alg} owner flag is covered`);
    assert.ok(!verifies(alg, key, signingBase({ ...fields, owner: true, target: 'cn-1' }), sig), `${alg} target is covered`);
  }

  // Given signature members are used; a request whose owner flag changed after signing.
  const { consumed } = await publish({ machine_id: 'cn-1', signed: true, owner: true, signed_owner: false, nonce: 'n-1', issued_at: 1700000000000 });
  const m = consumed.message;
  assert.deepEqual([m.alg, m.key_id, m.nonce, m.issued_at, m.owner], ['ed25519', 'dev-ed25519', 'n-1', 1700000000000, true]);
  const base = signingBase({ alg: 'ed25519', target: m.target_id, keyId: m.key_id, issuedAt: m.issued_at, nonce: 'n-1', owner: false });
  assert.ok(verifies('ed25519', publicKey(keys.command_keys['dev-ed25519']), base, Buffer.from(m.sig, 'base64')));

  assert.equal((await svc.api('POST', '/api/connect-requests', { machine_id: 'cn-1', signed: true, alg: 'RS256' })).status, 400);
});

test('canonical JSON of signed payloads', () => {
  for (const [value, want] of [
    [{ b: 1, a: [true, null, 'x'] }, '{"a":[true,null,"x"],"b":1}'],
    [{ a: 1, B: 2, 'é': 3, z: 4 }, '{"B":2,"a":1,"z":4,"é":3}'],
    [{ s: '<&>\t\u0001' }, '{"s":"<&>\\t\\u0001"}'],
    [{ owner: true }, '{"owner":true}'],
  ]) assert.equal(canonicalize(value), want);
});
