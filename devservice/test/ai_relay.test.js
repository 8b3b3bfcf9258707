'use strict';
// The scripted AI relay: the four calls as the agent's assistant makes them,
// the step script's answers and checks, and starting an autonomous session.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startService, next } = require('../testkit');
const { parseScript } = require('../ai_relay');

let svc;
before(async () => {
  svc = await startService(['--realm', 'apps:pontis:ai']);
});
after(() => svc.stop());

function call(method, p, token, body) {
  const headers = { authorization: `Bearer ${token}` };
  if (body !== undefined) headers['content-type'] = 'application/json';
  return svc.request(method, p, { headers, body: body === undefined ? undefined : JSON.stringify(body) });
}

async function open(body) {
  const res = await svc.api('POST', '/api/ai/sessions', body);
  assert.equal(res.status, 200, JSON.stringify(res.body));
  return res.body;
}

test('a session gets a token and a worker command line in autonomous mode', async () => {
  const s = await open({ session_id: 'ai-argv', task: 'open <the> editor', max_steps: 5, gate_timeout: 3, approval: 'always', script: [] });
  const argv = s.argv;
  const after = (flag) => argv[argv.indexOf(flag) + 1];
  assert.equal(after('--mode'), 'autonomous');
  assert.equal(after('--task'), 'open <the> editor');
  assert.equal(after('--server'), svc.url);
  assert.equal(after('--ai-token'), s.ai_token);
  assert.equal(after('--max-steps'), '5');
  assert.equal(after('--gate-timeout'), '3');
  assert.equal(argv.at(-1), '--approval=always');
  assert.match(s.viewer_url, /\/viewer\?session=ai-argv&ticket=/);
});

test('steps follow the script, and its checks are recorded', async () => {
  const script = [
    '# first request: no conversation yet, a screenshot',
    JSON.stringify({ expect: { lacks: ['messages'], has: ['screenshot'], equals: { task: 't' } }, respond: { messages: [1], action: { description: 'click', events: [] } } }),
    JSON.stringify({ expect: { equals: { messages: [1] }, absent_text: ['hunter2'] }, respond: { done: true, text: 'ok' } }),
  ].join('\n');
  const s = await open({ session_id: 'ai-steps', task: 't', script });
  const first = await call('POST', '/api/v1/ai/computer', s.ai_token, { session_id: 'ai-steps', task: 't', display: { w: 1, h: 1 }, screenshot: 'AAAA' });
  assert.equal(first.status, 200);
  assert.deepEqual(first.json(), { messages: [1], action: { description: 'click', events: [] } });
  const second = await call('POST', '/api/v1/ai/computer', s.ai_token, { session_id: 'ai-steps', task: 't', messages: [2], reject: 'typed hunter2' });
  assert.deepEqual(second.json(), { done: true, text: 'ok' });
  const third = await call('POST', '/api/v1/ai/computer', s.ai_token, { session_id: 'ai-steps', task: 't' });
  assert.equal(third.status, 409);

  const seen = (await svc.api('GET', '/api/ai/sessions/ai-steps')).body;
  assert.equal(seen.steps, 3);
  assert.equal(seen.requests[0].screenshot_bytes, 3);
  assert.equal(seen.requests[0].screenshot, undefined);
  assert.deepEqual(seen.failures, [
    { index: 1, problems: ['messages is [2], want [1]', 'request holds "hunter2"'] },
    { index: 2, problems: ['no script line left'] },
  ]);
});

test('scripted faults: a status with a long body, text that is not JSON, a late answer', async () => {
  const big = 'x'.repeat(10 * 1024);
  const s = await open({
    session_id: 'ai-faults',
    task: 't',
    script: [{ status: 502, raw: big, content_type: 'text/plain' }, { raw: '<html>oops</html>' }, { status: 401, body: { error: 'expired' } }, { delay_ms: 300, respond: { done: true } }],
  });
  const step = () => call('POST', '/api/v1/ai/computer', s.ai_token, { session_id: 'ai-faults' });
  const a = await step();
  assert.equal(a.status, 502);
  assert.equal(a.text.length, 10 * 1024);
  const b = await step();
  assert.equal(b.status, 200);
  assert.equal(b.text, '<html>oops</html>');
  const c = await step();
  assert.deepEqual([c.status, c.json()], [401, { error: 'expired' }]);
  const t0 = Date.now();
  const d = await step();
  assert.ok(Date.now() - t0 >= 290);
  assert.deepEqual(d.json(), { done: true });
});

test('tokens: unknown ones are refused, renewal gives a working one or the scripted one', async () => {
  const s = await open({ session_id: 'ai-tok', task: 't' });
  assert.equal((await call('POST', '/api/v1/ai/status', 'nope', { session_id: 'ai-tok', status: 'running' })).status, 401);
  assert.equal((await call('POST', '/api/v1/ai/status', s.ai_token, { session_id: 'other', status: 'running' })).status, 403);
  const renewed = (await call('POST', '/api/v1/ai/session-token/renew', s.ai_token, {})).json();
  assert.match(renewed.token, /^ai-/);
  assert.equal((await call('POST', '/api/v1/ai/status', renewed.token, { session_id: 'ai-tok', status: 'done' })).status, 200);
  const fixed = await open({ session_id: 'ai-tok2', task: 't', renew_token: '' });
  assert.deepEqual((await call('POST', '/api/v1/ai/session-token/renew', fixed.ai_token, {})).json(), { token: '' });
  const seen = (await svc.api('GET', '/api/ai/sessions/ai-tok')).body;
  assert.deepEqual([seen.statuses, seen.renewals], [['done'], 1]);
});

test('control texts queue for the control poll, with the escaped session id', async () => {
  const s = await open({ session_id: 'a&b#c', task: 't' });
  const q = await svc.api('POST', `/api/ai/sessions/${encodeURIComponent('a&b#c')}/control`, { actions: ['pause', 'resume'] });
  assert.deepEqual(q.body, { pending: ['pause', 'resume'] });
  const poll = () => call('GET', `/api/v1/ai/control?session_id=${encodeURIComponent('a&b#c')}`, s.ai_token);
  assert.deepEqual((await poll()).json(), { action: 'pause' });
  assert.deepEqual((await poll()).json(), { action: 'resume' });
  assert.deepEqual((await poll()).json(), { action: '' });
  // Sent verbatim, the id is cut at "&" and no longer names the session.
  assert.equal((await call('GET', '/api/v1/ai/control?session_id=a&b#c', s.ai_token)).status, 403);
});

test('an autonomous session can be offered to a device as a connect request', async () => {
  const { body: dev } = await svc.api('POST', '/api/v1/remote-desktop/devices/provision', { machine_id: 'ai-pc', label: 'pc' });
  const sub = await svc.connect('/');
  try {
    sub.emit('AUTHENTICATION', { token: dev.device_token });
    await next(sub, 'AUTH_OK');
    sub.emit('CONSUMER', { name: `pontis-rd-${dev.device_id}` });
    await sub.emitWithAck('SUBSCRIBE', { event: 'remote-desktop', producer: 'pontis-ctl-ai', consumer: `pontis-rd-${dev.device_id}` });
    const got = next(sub, 'CONSUME-pontis-ctl-ai-remote-desktop');
    const s = await open({ session_id: 'ai-dev', machine_id: 'ai-pc', task: 'print', max_seconds: 60 });
    const { message } = await got;
    assert.equal(message.type, 'connect');
    assert.equal(message.session_id, 'ai-dev');
    assert.deepEqual([message.mode, message.task, message.ai_token, message.server, message.max_seconds], ['autonomous', 'print', s.ai_token, svc.url, 60]);
  } finally {
    sub.disconnect();
  }
});

test('scripts are checked before use', () => {
  assert.equal(parseScript('{"repeat":3,"respond":{}}\n\n# note\n{"respond":{"done":true}}').length, 4);
  assert.throws(() => parseScript('{"respond":'), /script line 1/);
  assert.throws(() => parseScript([{ repeat: 0 }]), /repeat/);
  assert.throws(() => parseScript([{ status: 99 }]), /status/);
  assert.throws(() => parseScript([{ repeat: 200000 }]), /longer than/);
});
