'use strict';
// Device identity over the service API: provisioning, the heartbeat,
// registration, and which device tokens the message queue accepts.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startService } = require('../testkit');
const { realmToSlug } = require('../devices');

let svc;
before(async () => {
  svc = await startService(['--realm', 'apps:pontis:acme:eu']);
});
after(() => svc.stop());

const DEV = '/api/v1/remote-desktop/devices';

async function provision(body, token) {
  const headers = { 'Content-Type': 'application/json' };
  if (token !== undefined) headers['X-Device-Token'] = token;
  const res = await svc.request('POST', `${DEV}/provision`, { headers, body: JSON.stringify(body) });
  return { status: res.status, ...res.json() };
}

async function seen(id, key) {
  const headers = key === undefined ? {} : { 'X-API-Key': key };
  return (await svc.request('POST', `${DEV}/${encodeURIComponent(id)}/seen`, { headers })).status;
}

async function deviceRecord(machineId) {
  return (await svc.api('GET', '/api/devices')).body.devices.find((d) => d.machine_id === machineId);
}

test('realm slug as the agent derives the producer name', () => {
  for (const [realm, slug] of [
    ['apps:pontis:acme:eu', 'acme-eu'],
    ['acme:eu', 'acme-eu'],
    ['apps:pontis:', ''],
    ['apps:pontis', 'apps-pontis'],
    ['dev', 'dev'],
  ]) assert.equal(realmToSlug(realm), slug, realm);
});

test('provisioning hands a credential only to a new computer, a reprovision or its holder', async (t) => {
  const first = await provision({ label: 'pc', machine_id: 'hw-1', reprovision: true });
  await t.test('a new computer gets a full identity', async () => {
    assert.equal(first.status, 200);
    assert.match(first.device_token, /^[0-9a-f]{32}$/);
    assert.match(first.public_id, /^[1-9]\d{8}$/);
    assert.deepEqual(
      { realm: first.realm, mq: first.mq, device_id: first.device_id, token_status: first.token_status },
      { realm: 'apps:pontis:acme:eu', mq: svc.url, device_id: 'hw-1', token_status: 'issued' },
    );
    assert.equal(await svc.mqAuth(first.device_token), 'AUTH_OK');
  });

  await t.test('the holder of the token gets it confirmed', async () => {
    const again = await provision({ label: 'pc', machine_id: 'hw-1' }, first.device_token);
    assert.deepEqual(again, { ...first, token_status: 'valid' });
  });

  const other = await provision({ label: 'other', machine_id: 'hw-2' });
  await t.test('refusals carry no credential', async () => {
    const cases = [
      ['no token, known computer', { machine_id: 'hw-1', label: 'pc' }, undefined, { public_id: first.public_id, token_status: 'required' }],
      ['token of another computer', { machine_id: 'hw-1', label: 'pc' }, other.device_token, { public_id: first.public_id, token_status: 'invalid' }],
      ['unknown token, unknown computer', { machine_id: 'hw-new', label: 'pc' }, 'forged', { public_id: '', token_status: 'invalid' }],
    ];
    for (const [name, body, token, want] of cases) {
      const r = await provision(body, token);
      assert.deepEqual(r, { status: 200, device_token: '', realm: '', mq: '', device_id: '', ...want }, name);
    }
    assert.equal((await deviceRecord('hw-new')), undefined, 'a refused computer is not made known');
  });

  await t.test('a reprovision replaces the token and keeps the public id', async () => {
    const re = await provision({ machine_id: 'hw-1', label: 'pc', reprovision: true });
    assert.notEqual(re.device_token, first.device_token);
    assert.equal(re.public_id, first.public_id);
    assert.equal((await provision({ machine_id: 'hw-1', label: 'pc' }, first.device_token)).token_status, 'invalid');
    assert.equal(await svc.mqAuth(first.device_token), 'AUTH_FAIL');
    assert.equal(await svc.mqAuth(re.device_token), 'AUTH_OK');
  });

  await t.test('a record id with a suffix is kept only when it extends the machine id', async () => {
    for (const [deviceId, want] of [
      ['hw-3~2', 'hw-3~2'],
      ['hw-3~', 'hw-3'],
      ['hw-9~2', 'hw-3'],
      ['hw-3x~2', 'hw-3'],
    ]) {
      const r = await provision({ machine_id: 'hw-3', label: 'pc', device_id: deviceId, reprovision: true });
      assert.equal(r.device_id, want, deviceId);
    }
  });

  await t.test('a revoked token is refused by provisioning and the message queue', async () => {
    const r = await provision({ machine_id: 'hw-4', label: 'pc' });
    const rev = await svc.api('POST', '/api/devices/revoke', { machine_id: 'hw-4' });
    assert.deepEqual(rev.body, { machine_id: 'hw-4', device_token: r.device_token, revoked: true });
    assert.equal((await provision({ machine_id: 'hw-4', label: 'pc' }, r.device_token)).token_status, 'invalid');
    assert.equal(await svc.mqAuth(r.device_token), 'AUTH_FAIL');
    assert.equal((await deviceRecord('hw-4')).revoked, true);
    assert.equal((await svc.api('POST', '/api/devices/revoke', { device_token: 'nope' })).status, 404);
  });

  await t.test('a request without machine_id is refused', async () => {
    const r = await provision({ label: 'pc' });
    assert.deepEqual(r, { status: 400, error: 'machine_id_required' });
  });
});

test('heartbeat: only the device token of that device, by machine or record id', async () => {
  const a = await provision({ machine_id: 'hb-1', label: 'a', device_id: 'hb-1~7' });
  const b = await provision({ machine_id: 'hb-2', label: 'b' });
  for (const [id, key, want] of [
    ['hb-1', a.device_token, 204],
    ['hb-1~7', a.device_token, 204],
    ['hb-1', undefined, 401],
    ['hb-1', b.device_token, 401],
    ['hb-1', 'forged', 401],
    ['nobody', a.device_token, 401],
  ]) assert.equal(await seen(id, key), want, `${id} ${key}`);
  const rec = await deviceRecord('hb-1');
  assert.equal(rec.seen_count, 2);
  assert.ok(Date.now() - Date.parse(rec.last_seen) < 10_000);
  assert.equal((await deviceRecord('hb-2')).last_seen, null);
});

test('registration needs the device token as proof and changes the token', async () => {
  const { body: alice } = await svc.api('POST', '/api/accounts', { email: 'alice@pontis.test' });
  const { body: bob } = await svc.api('POST', '/api/accounts', { email: 'bob@pontis.test' });
  const reg = (bearer, body) =>
    svc.request('POST', DEV, { headers: { Authorization: `Bearer ${bearer}`, 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  const unreg = (bearer, id) => svc.request('DELETE', `${DEV}/${id}`, { headers: { Authorization: `Bearer ${bearer}` } });
  const p = await provision({ machine_id: 'rg-1', label: 'pc', device_id: 'rg-1~2' });

  const noProof = await reg(alice.token, { label: 'pc', machine_id: 'rg-1~2' });
  assert.deepEqual([noProof.status, noProof.json()], [403, { error: 'device_proof_required' }]);
  assert.equal((await reg('unknown', { label: 'pc', machine_id: 'rg-1~2', device_token: p.device_token })).status, 401);

  const ok = await reg(alice.token, { device_token: p.device_token, label: 'Desk', machine_id: 'rg-1~2' });
  assert.equal(ok.status, 200);
  const answer = ok.json();
  assert.deepEqual(Object.keys(answer), ['device_token', 'realm', 'mq', 'public_id', 'device_id']);
  assert.deepEqual({ ...answer, device_token: '' }, { device_token: '', realm: 'apps:pontis:acme:eu', mq: svc.url, public_id: p.public_id, device_id: 'rg-1~2' });
  assert.notEqual(answer.device_token, p.device_token);
  assert.equal(await seen('rg-1~2', p.device_token), 401);
  assert.equal(await seen('rg-1~2', answer.device_token), 204);
  assert.deepEqual((({ registered, owner, label }) => ({ registered, owner, label }))(await deviceRecord('rg-1')), { registered: true, owner: 'alice@pontis.test', label: 'Desk' });

  const owned = await reg(bob.token, { device_token: answer.device_token, label: 'pc', machine_id: 'rg-1~2' });
  assert.deepEqual([owned.status, owned.json()], [409, { error: 'device_owned' }]);
  assert.deepEqual([(await unreg(bob.token, 'rg-1~2')).status, (await unreg(bob.token, 'nothing')).status], [403, 404]);

  assert.equal((await unreg(alice.token, 'rg-1~2')).status, 200);
  assert.equal((await deviceRecord('rg-1')).registered, false);
  const again = await reg(bob.token, { device_token: answer.device_token, label: 'pc', machine_id: 'rg-1~2' });
  assert.equal(again.status, 200);
});
