'use strict';
// The supporter's side of a connect: which devices are online, and
// POST /api/devices/{id}/connect waiting for the device's answer, against
// devices scripted the way the agent answers.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startService, next, deviceAgent } = require('../testkit');

let svc;
before(async () => {
  svc = await startService(['--realm', 'apps:pontis:acme']);
});
after(() => svc.stop());

const DEV = '/api/v1/remote-desktop/devices';

async function listed() {
  const { body } = await svc.api('GET', '/api/devices');
  return Object.fromEntries(body.devices.map((d) => [d.machine_id, d]));
}

async function until(cond, what, ms = 2000) {
  for (const end = Date.now() + ms; Date.now() < end; await new Promise((r) => setTimeout(r, 20))) if (await cond()) return;
  assert.fail(`not within ${ms} ms: ${what}`);
}

async function connect(id, body) {
  const started = Date.now();
  const res = await svc.api('POST', `/api/devices/${encodeURIComponent(id)}/connect`, body);
  return { ...res, elapsed: Date.now() - started };
}

// Runs first: while no device of the realm listens, a connect cannot be delivered.
test('online means a subscribed presence connection with the current token, or a recent heartbeat', async () => {
  const { body: quiet } = await svc.api('POST', `${DEV}/provision`, { machine_id: 'dl-quiet', label: 'quiet' });
  let d = (await listed())['dl-quiet'];
  assert.deepEqual([d.presence, d.online, d.last_seen], [false, false, null]);

  const nobody = await connect('dl-quiet', {});
  assert.equal(nobody.status, 200);
  assert.deepEqual([nobody.body.outcome, nobody.body.delivered, nobody.body.viewer_ticket], ['not_delivered', 0, '']);
  assert.ok(nobody.elapsed < 5000, `answered at once, not after the default wait (${nobody.elapsed} ms)`);

  const seen = await svc.request('POST', `${DEV}/dl-quiet/seen`, { headers: { 'X-API-Key': quiet.device_token } });
  assert.equal(seen.status, 204);
  d = (await listed())['dl-quiet'];
  assert.deepEqual([d.presence, d.online, typeof d.last_seen], [false, true, 'string']);

  const a = await deviceAgent(svc, { machineId: 'dl-a', label: 'Front desk', plan: () => ({ answer: 'ignore' }) });
  const b = await deviceAgent(svc, { machineId: 'dl-b' });
  try {
    let all = await listed();
    assert.deepEqual(
      Object.fromEntries(['dl-a', 'dl-b'].map((id) => [id, [all[id].presence, all[id].online, all[id].last_seen, all[id].label]])),
      { 'dl-a': [true, true, null, 'Front desk'], 'dl-b': [true, true, null, ''] },
    );
    assert.equal(all['dl-quiet'].presence, false, 'another device\'s subscription on the same realm does not count');

    // A revoked token no longer makes its still-open connection count.
    assert.equal((await svc.api('POST', '/api/devices/revoke', { machine_id: 'dl-a' })).status, 200);
    all = await listed();
    assert.deepEqual([all['dl-a'].presence, all['dl-a'].online], [false, false]);

    b.close();
    await until(async () => (await listed())['dl-b'].online === false, 'dl-b offline after its connection closed');
  } finally {
    a.close();
    b.close();
  }
});

test('a connect answers once the device has accepted and reported the viewer ticket, or refused, or not answered', async (t) => {
  const plans = new Map(); // session id → how the device answers
  const agent = await deviceAgent(svc, { machineId: 'cx-1', label: 'pc', plan: (r) => plans.get(r.session_id) ?? { answer: 'ignore' } });
  const cases = [
    // name, device's plan, wait_s, outcome, accepted
    ['accepted', { answer: 'accept' }, 10, 'accepted', true],
    ['accepted, ticket reported later', { answer: 'accept', ticketDelayMs: 400 }, 10, 'accepted', true],
    ['refused', { answer: 'reject' }, 10, 'rejected', false],
    ['no answer', { answer: 'ignore' }, 0.3, 'timeout', false],
    ['accepted but no ticket reported', { answer: 'accept', reportTicket: false }, 0.3, 'timeout', true],
  ];
  try {
    for (const [name, plan, waitS, outcome, accepted] of cases) {
      await t.test(name, async () => {
        const sid = `cx-${name.replace(/\W+/g, '-')}`;
        plans.set(sid, plan);
        const res = await connect('cx-1', { session_id: sid, signed: true, alg: 'ES256', owner: true, wait_s: waitS });
        assert.equal(res.status, 200, JSON.stringify(res.body));
        const a = res.body;
        assert.deepEqual([a.outcome, a.session_id, a.delivered, a.accepted], [outcome, sid, 1, accepted]);

        // The device got the request as POST /api/connect-requests makes it, and nothing of the wait.
        const got = agent.requests.find((r) => r.session_id === sid);
        assert.deepEqual(got, a.message);
        assert.deepEqual([got.target_id, got.owner, got.alg, got.key_id, typeof got.sig], ['cx-1', true, 'es256', 'dev-es256', 'string']);
        assert.ok(!('wait_s' in got));

        if (outcome !== 'accepted') {
          assert.deepEqual([a.viewer_ticket, a.viewer_url], ['', '']);
          if (outcome === 'timeout') assert.ok(res.elapsed >= 300 && res.elapsed < 3000, `${res.elapsed} ms`);
          else assert.ok(res.elapsed < 5000, `${res.elapsed} ms`);
          return;
        }
        if (plan.ticketDelayMs) assert.ok(res.elapsed >= plan.ticketDelayMs, `waited for the ticket (${res.elapsed} ms)`);
        const reported = (await svc.api('GET', `/api/connect-sessions/${sid}`)).body;
        assert.equal(a.viewer_ticket, reported.viewer_ticket, 'the ticket the device reported');
        assert.equal(a.viewer_url, `${svc.url}/viewer?session=${sid}&ticket=${a.viewer_ticket}`);
        await agent.session(sid);
        const viewer = await svc.connect('/remote');
        try {
          viewer.emit('auth', { ticket: a.viewer_ticket, role: 'viewer', session_id: sid });
          assert.deepEqual(await next(viewer, 'auth_ok'), { session_id: sid, role: 'viewer' });
        } finally {
          viewer.disconnect();
        }
      });
    }
  } finally {
    agent.close();
  }
});

test('connect refuses an unknown device and bad parameters', async () => {
  for (const [id, body, status] of [
    ['no-such-device', {}, 404],
    ['cx-1', { wait_s: 0 }, 400],
    ['cx-1', { wait_s: '5' }, 400],
    ['cx-1', { wait_s: 1000 }, 400],
    ['cx-1', { signed: true, alg: 'RS256' }, 400],
  ]) {
    const res = await connect(id, body);
    assert.equal(res.status, status, `${id} ${JSON.stringify(body)}: ${JSON.stringify(res.body)}`);
    assert.equal(typeof res.body.error, 'string');
  }
});
