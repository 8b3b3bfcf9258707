'use strict';
// Account calls with a bearer token: support requests (signed-in and
// anonymous), the standing PIN and its claims, the account summary, and
// sign-in from /login to a bearer token.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startService, request } = require('../testkit');

let svc;
let person; // {email, token}
before(async () => {
  svc = await startService();
  person = (await svc.api('POST', '/api/accounts', { email: 'person@pontis.test' })).body;
  await svc.api('POST', '/api/accounts', { email: 'helper@pontis.test', phone: '+15550100', online: true });
});
after(() => svc.stop());

// A call as the agent makes it: bearer header and JSON content type always.
async function call(method, path, token, body) {
  const res = await svc.request(method, path, {
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: res.status, body: res.json() };
}

async function setState(id, state) {
  assert.equal((await svc.api('POST', `/api/relay-sessions/${id}/state`, { state })).status, 200);
}

test('an unknown bearer token gets 401 on every account call', async () => {
  for (const [method, path] of [
    ['GET', '/api/v1/relay/sessions/mine'],
    ['POST', '/api/v1/relay/sessions'],
    ['POST', '/api/v1/relay/support-pin'],
    ['GET', '/api/v1/account/summary'],
    ['POST', '/api/v1/relay/sessions/x/end'],
    ['GET', '/api/v1/relay/anon-sessions/x'],
    ['POST', '/api/v1/remote-desktop/devices'],
    ['DELETE', '/api/v1/remote-desktop/devices/x'],
  ]) {
    for (const token of ['', 'unknown']) {
      assert.deepEqual(await call(method, path, token, method === 'POST' ? {} : undefined), { status: 401, body: { error: 'unauthorized' } }, `${method} ${path} "${token}"`);
    }
  }
});

test('signed-in support request: opening, live, ended', async () => {
  const req = await call('POST', '/api/v1/relay/sessions', person.token, { operator_email: 'helper@pontis.test', operator_phone: '', problem: 'printer' });
  assert.equal(req.status, 200);
  assert.deepEqual(Object.keys(req.body), ['id', 'pin', 'expires_at', 'invited']);
  assert.match(req.body.pin, /^\d{6}$/);
  assert.equal(req.body.invited, false);
  assert.ok(Date.parse(req.body.expires_at) > Date.now());
  const { id } = req.body;

  assert.deepEqual((await call('GET', '/api/v1/relay/sessions/mine', person.token)).body, { id, state: 'opening', agent_token: '', mq_server: '', operator_online: true });
  await setState(id, 'active');
  const live = (await call('GET', '/api/v1/relay/sessions/mine', person.token)).body;
  assert.deepEqual({ ...live, agent_token: '' }, { id, state: 'active', agent_token: '', mq_server: svc.url, operator_online: true });
  assert.equal(await svc.mqAuth(live.agent_token), 'AUTH_OK');

  assert.deepEqual(await call('POST', `/api/v1/relay/sessions/${id}/viewer-ticket`, person.token, { ticket: 't-1' }), { status: 200, body: {} });
  assert.equal((await call('POST', `/api/v1/relay/sessions/${id}/viewer-ticket`, person.token, {})).status, 400);
  assert.deepEqual((await call('POST', `/api/v1/relay/sessions/${id}/end`, person.token, {})).body, { id, state: 'ended' });
  assert.deepEqual((await call('POST', `/api/v1/relay/sessions/${id}/cancel`, person.token, {})).body, { id, state: 'ended' }, 'an ended session stays ended');
  const rec = (await svc.api('GET', `/api/relay-sessions/${id}`)).body;
  assert.deepEqual(rec.history.map((h) => h.state), ['opening', 'active', 'ended']);
  assert.deepEqual(rec.viewer_tickets.map((v) => v.ticket), ['t-1']);

  // Someone else's session is not found for this account.
  const { body: other } = await svc.api('POST', '/api/accounts', { email: 'other@pontis.test' });
  assert.equal((await call('POST', `/api/v1/relay/sessions/${id}/cancel`, other.token, {})).status, 404);
  assert.deepEqual(await call('GET', '/api/v1/relay/sessions/mine', other.token), { status: 404, body: { error: 'no_session' } });
});

test('who can be asked for support', async () => {
  for (const [email, phone, want] of [
    ['helper@pontis.test', '', { invited: false }],
    ['HELPER@pontis.test', '', { invited: false }],
    ['', '+15550100', { invited: false }],
    ['newcomer@example.org', '', { invited: true }],
    ['', '+15559999', { error: 'unknown_operator' }],
    ['', '', { error: 'unknown_operator' }],
  ]) {
    const r = await call('POST', '/api/v1/relay/sessions', person.token, { operator_email: email, operator_phone: phone, problem: '' });
    if (want.error) assert.deepEqual(r, { status: 404, body: want }, `${email} ${phone}`);
    else assert.equal(r.body.invited, want.invited, `${email} ${phone}`);
  }
});

test('anonymous support request: its own token, status, cancel', async () => {
  const made = await call('POST', '/api/v1/relay/anon-sessions', '', { label: 'Kitchen PC', operator_email: 'helper@pontis.test', operator_phone: '', problem: '' });
  assert.equal(made.status, 200);
  assert.deepEqual(Object.keys(made.body), ['id', 'token', 'expires_at', 'invited']);
  const { id, token } = made.body;
  const status = () => call('GET', `/api/v1/relay/anon-sessions/${id}`, token);
  assert.deepEqual((await status()).body, { id, state: 'opening', agent_token: '', mq_server: '' });

  const second = (await call('POST', '/api/v1/relay/anon-sessions', '', { label: '', operator_email: 'helper@pontis.test', operator_phone: '', problem: '' })).body;
  assert.equal((await call('GET', `/api/v1/relay/anon-sessions/${id}`, second.token)).status, 404, 'one anonymous token, one session');
  assert.equal((await call('GET', '/api/v1/relay/sessions/mine', token)).status, 401, 'an anonymous token is no account');

  await setState(id, 'active');
  const live = (await status()).body;
  assert.equal(live.mq_server, svc.url);
  assert.equal(await svc.mqAuth(live.agent_token), 'AUTH_OK');
  assert.deepEqual((await call('POST', `/api/v1/relay/anon-sessions/${id}/viewer-ticket`, token, { ticket: 'vt' })).body, {});
  assert.deepEqual((await call('POST', `/api/v1/relay/anon-sessions/${id}/cancel`, token, {})).body, { id, state: 'cancelled' });
  assert.equal((await status()).body.state, 'cancelled');
});

test('standing PIN: kept, refreshed, claimed into a session that waits for consent', async () => {
  const { body: acct } = await svc.api('POST', '/api/accounts', { email: 'pin@pontis.test' });
  const pin = (refresh) => call('POST', `/api/v1/relay/support-pin${refresh ? '?refresh=1' : ''}`, acct.token);
  const a = (await pin(false)).body;
  assert.match(a.pin, /^\d{6}$/);
  assert.equal((await pin(false)).body.pin, a.pin);
  const b = (await pin(true)).body;
  assert.notEqual(b.pin, a.pin);
  assert.equal((await svc.api('POST', '/api/support-pin/claim', { pin: a.pin })).status, 404, 'the old PIN is gone');

  const consent = (id, accept) => call('POST', `/api/v1/relay/sessions/${id}/consent`, acct.token, { accept });
  for (const accept of [true, false]) {
    const claimed = (await svc.api('POST', '/api/support-pin/claim', { pin: b.pin })).body;
    assert.equal((await call('GET', '/api/v1/relay/sessions/mine', acct.token)).body.state, 'pending_consent');
    const r = await consent(claimed.id, accept);
    assert.equal(r.status, 200);
    assert.equal(r.body.session_id, claimed.id);
    if (accept) {
      assert.equal(r.body.mq_server, svc.url);
      assert.equal(await svc.mqAuth(r.body.agent_token), 'AUTH_OK');
    } else assert.equal(r.body.agent_token, '');
    assert.equal((await call('GET', '/api/v1/relay/sessions/mine', acct.token)).body.state, accept ? 'active' : 'declined');
    assert.deepEqual(await consent(claimed.id, true), { status: 409, body: { error: 'not_pending_consent' } });
  }
});

test('account summary', async () => {
  const { body: acct } = await svc.api('POST', '/api/accounts', { email: 'rich@pontis.test', plan: 'pro', gas_balance: 12.5 });
  assert.deepEqual((await call('GET', '/api/v1/account/summary', acct.token)).body, { email: 'rich@pontis.test', plan: 'pro', gas_balance: 12.5, ai_terms_version: '2025-01-01' });
});

test('sign-in: /login sends the browser back with a code, traded for a login token, then a bearer token', async () => {
  await svc.api('POST', '/api/login', { email: 'signer@pontis.test' });
  const back = 'http://127.0.0.1:5555/cb';
  const login = await svc.request('GET', `/login?product=pontis&redirect_uri=${encodeURIComponent(back)}&state=abc123`);
  assert.equal(login.status, 302);
  const loc = new URL(login.headers.location);
  assert.equal(`${loc.origin}${loc.pathname}`, back);
  assert.equal(loc.searchParams.get('state'), 'abc123');
  const code = loc.searchParams.get('code');
  assert.ok(code);

  const exchange = (c) => svc.api('POST', '/api/auth/exchange', { code: c });
  const { body: ex } = await exchange(code);
  assert.match(ex.jwt, /^[\w-]+\.[\w-]+\.[\w-]+$/);
  assert.deepEqual(await exchange(code), { status: 400, body: { error: 'invalid_code' } }, 'a code is spent once');

  const sso = await svc.api('POST', '/api/v1/auth/sso', { jwt: ex.jwt });
  assert.deepEqual({ ...sso.body, token: '' }, { token: '', user: { email: 'signer@pontis.test' } });
  assert.equal((await call('GET', '/api/v1/account/summary', sso.body.token)).body.email, 'signer@pontis.test');
  const forged = `${ex.jwt.split('.').slice(0, 2).join('.')}.AAAA`;
  assert.deepEqual(await svc.api('POST', '/api/v1/auth/sso', { jwt: forged }), { status: 401, body: { error: 'invalid_jwt' } });

  // A refused sign-in comes back with error and state; a foreign redirect is refused.
  await svc.api('POST', '/api/login', { error: 'access_denied' });
  const denied = new URL((await svc.request('GET', `/login?redirect_uri=${encodeURIComponent(back)}&state=s2`)).headers.location);
  assert.deepEqual([denied.searchParams.get('error'), denied.searchParams.get('state'), denied.searchParams.get('code')], ['access_denied', 's2', null]);
  await svc.api('POST', '/api/login', { error: '' });
  assert.equal((await request(`${svc.url}/login?redirect_uri=${encodeURIComponent('http://evil.example/cb')}&state=x`)).status, 400);
});
