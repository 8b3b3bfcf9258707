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
  const child = spawn(process.execPath, [path.join(__dirname, 'server.js'), '--port', '0', '--quiet', ...args], {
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

module.exports = { startService, request, next, silent, launchRtcBrowser, testNeeding };
