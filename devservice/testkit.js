'use strict';
// Starts server.js as a child process and offers small socket helpers,
// Chromium set up for WebRTC runs, and tests that need what a machine may lack.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const nodeTest = require('node:test');
const path = require('node:path');
const readline = require('node:readline');
const { io } = require('socket.io-client');

async function startService(args = []) {
  const child = spawn(process.execPath, [path.join(__dirname, 'server.js'), '--port', '0', '--quiet', '--exit-with-parent', ...args], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const line = await new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: child.stdout });
    rl.once('line', resolve);
    child.once('exit', (code) => reject(new Error(`server exited with ${code}`)));
  });
  const { port, url, ca_file: caFile } = JSON.parse(line);
  const ca = caFile ? fs.readFileSync(caFile) : undefined;
  const svc = {
    port,
    url,
    caFile,
    ca,
    // A JSON call; body is the parsed answer (undefined when there is none).
    async api(method, p, body) {
      const res = await svc.request(method, p, {
        headers: body ? { 'content-type': 'application/json' } : {},
        body: body ? JSON.stringify(body) : undefined,
      });
      return { status: res.status, body: res.json() };
    },
    // A raw request (HTTPS with this service's CA); headers may be an object
    // or [[name, value], …] (sent in that case and order).
    request(method, p, { headers = {}, body, signal } = {}) {
      return request(url + p, { method, headers, body, ca, signal });
    },
    connect(ns = '/') {
      const socket = io(url + ns, { transports: ['websocket'], forceNew: true, reconnection: false, ca });
      return new Promise((resolve, reject) => {
        socket.once('connect', () => resolve(socket));
        socket.once('connect_error', reject);
      });
    },
    // "AUTH_OK" or "AUTH_FAIL": what the message queue answers to a token.
    async mqAuth(token) {
      const s = await svc.connect('/');
      try {
        return await new Promise((resolve) => {
          s.once('AUTH_OK', () => resolve('AUTH_OK'));
          s.once('AUTH_FAIL', () => resolve('AUTH_FAIL'));
          s.emit('AUTHENTICATION', { token });
        });
      } finally {
        s.disconnect();
      }
    },
    stop() {
      child.kill('SIGTERM');
      return new Promise((resolve) => child.once('exit', resolve));
    },
  };
  return svc;
}

// Resolves to {status, headers, text, json()}; rejects on a transport error.
function request(url, { method = 'GET', headers = {}, body, ca, signal } = {}) {
  const lib = url.startsWith('https:') ? https : http;
  return new Promise((resolve, reject) => {
    const req = lib.request(url, { method, ca, signal }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        resolve({ status: res.statusCode, headers: res.headers, text, json: () => (text ? JSON.parse(text) : undefined) });
      });
      res.on('error', reject);
    });
    for (const [name, value] of Array.isArray(headers) ? headers : Object.entries(headers)) req.setHeader(name, value);
    req.on('error', reject);
    req.end(body);
  });
}

// Resolves with the arguments of the next `event`, rejects after ms.
function next(socket, event, ms = 2000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      socket.off(event, handler);
      reject(new Error(`no ${event} within ${ms} ms`));
    }, ms);
    const handler = (...args) => {
      clearTimeout(timer);
      resolve(args.length === 1 ? args[0] : args);
    };
    socket.once(event, handler);
  });
}

// Resolves true if `event` does not arrive within ms.
function silent(socket, event, ms = 300) {
  return next(socket, event, ms).then(
    () => false,
    () => true,
  );
}

// A provisioned device whose presence behaves like the agent's: it subscribes
// on its realm with its device token and answers each connect request
// addressed to it as plan(request) says:
//   {answer: 'accept', ticketDelayMs?, reportTicket?} accept with the device
//     key, join the queue with the agent token, take an agent and a viewer
//     ticket, report the viewer ticket (after ticketDelayMs; never when
//     reportTicket is false) and join the session as its agent;
//   {answer: 'reject'} or {answer: 'ignore'}.
// Resolves to {identity, requests, session(id), seen(), close()}: requests
// are the requests addressed to it, session(id) resolves to the agent's
// "/remote" socket once it joined that session.
async function deviceAgent(svc, { machineId, label = '', plan = () => ({ answer: 'accept' }) }) {
  const { realmToSlug } = require('./devices');
  const DEV = '/api/v1/remote-desktop/devices';
  const { body: identity } = await svc.api('POST', `${DEV}/provision`, { machine_id: machineId, label });
  const key = { 'X-API-Key': identity.device_token, 'content-type': 'application/json' };
  const call = async (p, body) => {
    const res = await svc.request('POST', `${DEV}/${encodeURIComponent(identity.device_id)}${p}`, { headers: key, body: JSON.stringify(body ?? {}) });
    if (res.status >= 300) throw new Error(`${p}: HTTP ${res.status} ${res.text}`);
    return res.json();
  };
  const producer = `pontis-ctl-${realmToSlug(identity.realm)}`;
  const consumer = `pontis-rd-${identity.device_id}`;
  const sockets = [];
  const joined = new Map(); // session id → {promise, resolve}
  const joinedSlot = (sid) => {
    let slot = joined.get(sid);
    if (!slot) {
      slot = {};
      slot.promise = new Promise((r) => (slot.resolve = r));
      joined.set(sid, slot);
    }
    return slot;
  };
  const requests = [];

  async function serve(request) {
    const step = await plan(request);
    if (step.answer === 'reject') return call(`/connect/${request.session_id}/reject`);
    if (step.answer !== 'accept') return undefined;
    const { agent_token: agentToken } = await call(`/connect/${request.session_id}/accept`);
    const mq = await svc.connect('/');
    sockets.push(mq);
    mq.emit('AUTHENTICATION', { token: agentToken });
    await next(mq, 'AUTH_OK');
    const tickets = {};
    for (const role of ['agent', 'viewer']) {
      mq.emit('REMOTE_TICKET_REQUEST', { session_id: request.session_id, machine_id: identity.device_id, role });
      tickets[role] = (await next(mq, 'REMOTE_TICKET')).ticket;
    }
    if (step.reportTicket === false) return undefined;
    if (step.ticketDelayMs) await new Promise((r) => setTimeout(r, step.ticketDelayMs));
    await call(`/connect/${request.session_id}/viewer-ticket`, { ticket: tickets.viewer });
    const remote = await svc.connect('/remote');
    sockets.push(remote);
    remote.emit('auth', { ticket: tickets.agent, role: 'agent', session_id: request.session_id });
    await next(remote, 'auth_ok');
    joinedSlot(request.session_id).resolve(remote);
    return undefined;
  }

  const presence = await svc.connect('/');
  sockets.push(presence);
  presence.emit('AUTHENTICATION', { token: identity.device_token });
  await next(presence, 'AUTH_OK');
  await presence.emitWithAck('CONSUMER', { name: consumer });
  const sub = await presence.emitWithAck('SUBSCRIBE', { event: 'remote-desktop', producer, consumer });
  if (!sub.ok) throw new Error(`subscribe: ${JSON.stringify(sub)}`);
  presence.on(`CONSUME-${producer}-remote-desktop`, (consumed) => {
    const request = consumed && consumed.message;
    if (!request || request.type !== 'connect' || request.target_id !== identity.device_id) return;
    requests.push(request);
    serve(request).catch((e) => process.stderr.write(`deviceAgent ${machineId}: ${e.message}\n`));
  });

  return {
    identity,
    requests,
    session: (sid) => joinedSlot(sid).promise,
    // The heartbeat.
    seen: () => call('/seen'),
    close() {
      for (const s of sockets) s.disconnect();
    },
  };
}

// Host candidates must carry real addresses, not mDNS names, for the peer to
// reach them inside the test's network namespace.
function launchRtcBrowser() {
  const { chromium } = require('playwright-core');
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-features=WebRtcHideLocalIpsWithMdns'],
  });
}

// node:test's test() for tests that need something a machine may lack
// (Chromium, Xvfb, a built binary): `missing` names what is absent, or is
// false. A missing prerequisite fails the test with its name, since a skipped
// test passes without testing anything; PONTIS_ALLOW_SKIP=1 skips it instead.
function testNeeding(missing) {
  return (name, fn) => {
    if (!missing) return nodeTest.test(name, fn);
    if (process.env.PONTIS_ALLOW_SKIP === '1') return nodeTest.test(name, { skip: `missing ${missing}` }, fn);
    return nodeTest.test(name, () => {
      throw new Error(`missing prerequisite: ${missing} (PONTIS_ALLOW_SKIP=1 skips instead)`);
    });
  };
}

module.exports = { startService, request, next, silent, deviceAgent, launchRtcBrowser, testNeeding };
