'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const WebSocket = require('ws');
const { startService, next, silent } = require('../testkit');

let svc;
const sockets = [];
async function connect(ns) {
  const s = await svc.connect(ns);
  sockets.push(s);
  return s;
}

before(async () => {
  svc = await startService(['--ping-interval', '300', '--ping-timeout', '300', '--tokens', 'preset-token']);
});
after(async () => {
  for (const s of sockets) s.disconnect();
  await svc.stop();
});

test('root namespace: authentication, subscriptions and tickets', async (t) => {
  await t.test('unknown token and missing token fail', async () => {
    const s = await connect('/');
    s.emit('AUTHENTICATION', { token: 'nope' });
    assert.deepEqual(await next(s, 'AUTH_FAIL'), { code: 401, message: 'invalid token' });
    s.emit('AUTHENTICATION', {});
    assert.deepEqual(await next(s, 'AUTH_FAIL'), { code: 400, message: 'token required' });
  });

  await t.test('requests before authentication get no ticket', async () => {
    const s = await connect('/');
    s.emit('REMOTE_TICKET_REQUEST', { session_id: 's0', role: 'agent' });
    assert.equal((await next(s, 'ERROR')).code, 401);
    assert.ok(await silent(s, 'REMOTE_TICKET'));
  });

  await t.test('minted and preset tokens authenticate', async () => {
    const { body } = await svc.api('POST', '/api/tokens', { name: 'device' });
    assert.match(body.token, /^[0-9a-f]{32}$/);
    for (const token of [body.token, 'preset-token']) {
      const s = await connect('/');
      s.emit('AUTHENTICATION', { token });
      await next(s, 'AUTH_OK');
    }
  });

  await t.test('published messages reach subscribers of that producer and event only', async () => {
    const { body: tok } = await svc.api('POST', '/api/tokens', {});
    const subscribe = async (event) => {
      const s = await connect('/');
      s.emit('AUTHENTICATION', { token: tok.token });
      await next(s, 'AUTH_OK');
      s.emit('CONSUMER', { name: 'pontis-rd-m1' });
      const ack = await s.emitWithAck('SUBSCRIBE', { event, producer: 'pontis-ctl-acme', consumer: 'pontis-rd-m1' });
      assert.deepEqual(ack, { ok: true });
      return s;
    };
    const wanted = await subscribe('remote-desktop');
    const other = await subscribe('something-else');

    const subs = (await svc.api('GET', '/api/subscriptions')).body.subscriptions;
    assert.ok(subs.some((x) => x.socket === wanted.id && x.event === 'remote-desktop' && x.consumer === 'pontis-rd-m1'));

    const message = { type: 'connect', session_id: 'abc', nested: [1, 'two'] };
    const got = next(wanted, 'CONSUME-pontis-ctl-acme-remote-desktop');
    const pub = await svc.api('POST', '/api/publish', { producer: 'pontis-ctl-acme', event: 'remote-desktop', message });
    assert.equal(pub.status, 200);
    assert.equal(pub.body.delivered, 1);
    const consumed = await got;
    assert.deepEqual(Object.keys(consumed), ['event', 'message', 'from', 'msgId']);
    assert.deepEqual(consumed, { event: 'remote-desktop', message, from: 'pontis-ctl-acme', msgId: pub.body.msgId });
    assert.ok(await silent(other, 'CONSUME-pontis-ctl-acme-remote-desktop'));
  });

  await t.test('subscribing needs a registered consumer', async () => {
    const { body: tok } = await svc.api('POST', '/api/tokens', {});
    const s = await connect('/');
    s.emit('AUTHENTICATION', { token: tok.token });
    await next(s, 'AUTH_OK');
    const ack = await s.emitWithAck('SUBSCRIBE', { event: 'e', producer: 'p', consumer: 'never-registered' });
    assert.equal(ack.ok, false);
  });

  await t.test('ticket requests answer with a ticket for that session', async () => {
    const { body: tok } = await svc.api('POST', '/api/tokens', {});
    const s = await connect('/');
    s.emit('AUTHENTICATION', { token: tok.token });
    await next(s, 'AUTH_OK');
    s.emit('REMOTE_TICKET_REQUEST', { session_id: 'sess-t', machine_id: 'm1', role: 'viewer' });
    const ticket = await next(s, 'REMOTE_TICKET');
    assert.deepEqual(Object.keys(ticket), ['session_id', 'ticket', 'expires_in']);
    assert.equal(ticket.session_id, 'sess-t');
    assert.ok(ticket.expires_in > 0);
    // Bad role: no ticket.
    s.emit('REMOTE_TICKET_REQUEST', { session_id: 'sess-t', role: 'admin' });
    assert.equal((await next(s, 'ERROR')).code, 400);

    // The ticket admits a viewer to that session, once.
    const r = await connect('/remote');
    r.emit('auth', { ticket: ticket.ticket, role: 'viewer', session_id: 'sess-t' });
    assert.deepEqual(await next(r, 'auth_ok'), { session_id: 'sess-t', role: 'viewer' });
  });
});

test('/remote: tickets are one-time, bound to session, and expire', async () => {
  const { body: a } = await svc.api('POST', '/api/tickets', { session_id: 'sess-a', role: 'agent' });
  const { body: other } = await svc.api('POST', '/api/tickets', { session_id: 'sess-b', role: 'agent' });
  const { body: shortLived } = await svc.api('POST', '/api/tickets', { session_id: 'sess-a', role: 'agent', ttl_s: 0 });
  const s = await connect('/remote');

  const tryAuth = async (ticket, sessionId = 'sess-a') => {
    const c = await connect('/remote');
    const result = new Promise((resolve) => {
      c.once('auth_ok', (v) => resolve({ ok: v }));
      c.once('auth_error', (v) => resolve({ error: v.message }));
    });
    c.emit('auth', { ticket, role: 'agent', session_id: sessionId });
    return result;
  };
  assert.deepEqual(await tryAuth('not-a-ticket'), { error: 'invalid ticket' });
  assert.deepEqual(await tryAuth(other.ticket, 'sess-a'), { error: 'ticket is for another session' });
  await new Promise((r) => setTimeout(r, 20));
  assert.deepEqual(await tryAuth(shortLived.ticket), { error: 'expired' });

  s.emit('auth', { ticket: a.ticket, role: 'agent', session_id: 'sess-a' });
  await next(s, 'auth_ok');
  assert.deepEqual(await tryAuth(a.ticket), { error: 'ticket already used' });

  const { status, body } = await svc.api('POST', '/api/tickets', { session_id: 'sess-a', role: 'boss' });
  assert.equal(status, 400);
  assert.match(body.error, /role/);
});

test('/remote: events are relayed between agent and viewers of one session', async () => {
  const { body: session } = await svc.api('POST', '/api/sessions', { exe: '/opt/pontis-remote', ice: [{ urls: ['stun:127.0.0.1:3478'] }] });
  assert.equal(session.argv.length, 21);
  assert.deepEqual(session.argv.slice(0, 8), ['/opt/pontis-remote', 'remote-worker', '--mq', svc.url, '--session', session.session_id, '--ticket', session.agent_ticket]);
  assert.equal(session.argv[18], '[{"URLs":["stun:127.0.0.1:3478"],"Username":"","Credential":""}]');

  const agent = await connect('/remote');
  const viewer = await connect('/remote');
  const outsider = await connect('/remote');
  agent.emit('auth', { ticket: session.agent_ticket, role: 'agent', session_id: session.session_id });
  await next(agent, 'auth_ok');
  viewer.emit('auth', { ticket: session.viewer_ticket, role: 'viewer', session_id: session.session_id });
  await next(viewer, 'auth_ok');
  const { body: otherTicket } = await svc.api('POST', '/api/tickets', { session_id: 'elsewhere', role: 'viewer' });
  outsider.emit('auth', { ticket: otherTicket.ticket, role: 'viewer' });
  await next(outsider, 'auth_ok');

  // Binary frame, agent → viewer, arrives as bytes, not JSON.
  const frame = Buffer.concat([Buffer.from([0x54, 0x01, 0, 0, 1, 2, 1, 0]), Buffer.alloc(300_000, 0xab)]);
  const gotFrame = next(viewer, 'frame');
  agent.emit('frame', frame);
  const received = await gotFrame;
  assert.ok(Buffer.isBuffer(received));
  assert.ok(received.equals(frame));

  // JSON, viewer → agent; the agent does not hear itself, the other session hears nothing.
  const mouse = { session_id: session.session_id, x: 10, y: 20, type: 'click', frame_w: 1280 };
  const gotMouse = next(agent, 'input.mouse');
  viewer.emit('input.mouse', mouse);
  assert.deepEqual(await gotMouse, mouse);
  assert.ok(await silent(viewer, 'input.mouse', 100));
  assert.ok(await silent(outsider, 'frame', 100));

  // The service can speak into the session.
  const gotControl = next(agent, 'remote.control');
  const inj = await svc.api('POST', `/api/sessions/${session.session_id}/emit`, { to: 'agent', event: 'remote.control', data: { session_id: session.session_id, action: 'pause' } });
  assert.equal(inj.body.reached, 1);
  assert.deepEqual(await gotControl, { session_id: session.session_id, action: 'pause' });

  // The log shows what the agent sent, binaries by length.
  const { body: log } = await svc.api('GET', `/api/sessions/${session.session_id}/events?from=agent`);
  assert.deepEqual(
    log.events.map((e) => [e.event, e.binary, e.size, e.args]),
    [['frame', true, frame.length, [{ $binary: frame.length }]]],
  );
  const { body: summary } = await svc.api('GET', `/api/sessions/${session.session_id}`);
  assert.equal(summary.agents, 1);
  assert.equal(summary.viewers, 1);
  assert.deepEqual(summary.counts['viewer input.mouse'], { count: 1, bytes: JSON.stringify(mouse).length });

  // Closing the session drops both sides.
  const gone = next(agent, 'disconnect');
  await svc.api('POST', `/api/sessions/${session.session_id}/close`, {});
  await gone;
});

// The agent's own client speaks raw Engine.IO over a WebSocket: check the
// exact frames it depends on.
test('raw Engine.IO client: handshake, pings and a binary event', async () => {
  const { body: session } = await svc.api('POST', '/api/sessions', {});
  const viewer = await connect('/remote');
  viewer.emit('auth', { ticket: session.viewer_ticket, role: 'viewer' });
  await next(viewer, 'auth_ok');

  const ws = new WebSocket(`ws://127.0.0.1:${svc.port}/socket.io/?EIO=4&transport=websocket`);
  const inbox = [];
  const waiters = [];
  ws.on('message', (data, isBinary) => {
    const m = isBinary ? data : data.toString();
    const w = waiters.shift();
    if (w) w(m);
    else inbox.push(m);
  });
  const read = () => (inbox.length ? Promise.resolve(inbox.shift()) : new Promise((r) => waiters.push(r)));
  await new Promise((r) => ws.once('open', r));
  try {
    const open = await read();
    assert.equal(open[0], '0');
    const params = JSON.parse(open.slice(1));
    assert.equal(params.pingInterval, 300);
    assert.equal(params.pingTimeout, 300);
    assert.equal(params.maxPayload, 64 * 1024 * 1024);

    ws.send('40/remote,');
    assert.match(await read(), /^40\/remote,\{"sid":/);
    ws.send(`42/remote,${JSON.stringify(['auth', { ticket: session.agent_ticket, role: 'agent', session_id: session.session_id }])}`);
    assert.match(await read(), /^42\/remote,\["auth_ok",/);

    const bytes = Buffer.from([0x54, 0x01, 0, 0, 0, 7, 0, 0, 0xff, 0xd8]);
    const gotFrame = next(viewer, 'frame');
    ws.send('451-/remote,["frame",{"_placeholder":true,"num":0}]');
    ws.send(bytes, { binary: true });
    assert.ok((await gotFrame).equals(bytes));

    // The server pings at its interval; answering keeps the connection up past the timeout.
    for (let i = 0; i < 3; i++) {
      assert.equal(await read(), '2');
      ws.send('3');
    }
    assert.equal(ws.readyState, WebSocket.OPEN);
  } finally {
    ws.close();
  }
});

test('a message-queue outage drops every socket and refuses new ones until it ends', async () => {
  const root = await connect('/');
  const remote = await connect('/remote');
  const gone = Promise.all([root, remote].map((s) => new Promise((resolve) => s.once('disconnect', resolve))));
  const { status, body } = await svc.api('POST', '/api/mq/outage', { ms: 800 });
  assert.equal(status, 200);
  assert.ok(body.dropped >= 2, `dropped ${body.dropped}`);
  await gone;
  await assert.rejects(svc.connect('/'), 'refused during the outage');
  assert.equal((await svc.api('GET', '/api/health')).status, 200, 'the HTTP API stays up');
  await new Promise((r) => setTimeout(r, 900));
  (await connect('/')).disconnect();
  assert.equal((await svc.api('POST', '/api/mq/outage', { ms: -1 })).status, 400);
});

test('--exit-with-parent stops the server once the process that started it is gone', async () => {
  const { spawn } = require('node:child_process');
  const path = require('node:path');
  const server = path.join(__dirname, '..', 'server.js');
  // A parent that starts the server, prints its pid and exits at once.
  const parent = spawn(process.execPath, ['-e', `
    const c = require('node:child_process').spawn(process.execPath, [${JSON.stringify(server)}, '--port', '0', '--quiet', '--exit-with-parent'],
      { stdio: ['ignore', 'pipe', 'inherit'], detached: true });
    c.stdout.once('data', () => { console.log(c.pid); process.exit(0); });`], { stdio: ['ignore', 'pipe', 'inherit'] });
  const pid = Number(await new Promise((resolve) => parent.stdout.once('data', (d) => resolve(String(d).trim()))));
  const alive = () => {
    try {
      process.kill(pid, 0);
      return true;
    } catch {
      return false;
    }
  };
  for (let i = 0; i < 50 && alive(); i++) await new Promise((r) => setTimeout(r, 100));
  if (alive()) process.kill(pid, 'SIGKILL');
  assert.equal(alive(), false, 'the orphaned server is still running');
});
