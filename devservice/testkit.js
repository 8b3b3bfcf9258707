'use strict';
// Starts server.js as a child process and offers small socket helpers,
// Chromium set up for WebRTC runs, and tests that need what a machine may lack.

const { spawn } = require('node:child_process');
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
  const { port, url } = JSON.parse(line);
  return {
    port,
    url,
    async api(method, p, body) {
      const res = await fetch(url + p, {
        method,
        headers: body ? { 'content-type': 'application/json' } : {},
        body: body ? JSON.stringify(body) : undefined,
      });
      return { status: res.status, body: await res.json() };
    },
    connect(ns = '/') {
      const socket = io(url + ns, { transports: ['websocket'], forceNew: true, reconnection: false });
      return new Promise((resolve, reject) => {
        socket.once('connect', () => resolve(socket));
        socket.once('connect_error', reject);
      });
    },
    stop() {
      child.kill('SIGTERM');
      return new Promise((resolve) => child.once('exit', resolve));
    },
  };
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

module.exports = { startService, next, silent, launchRtcBrowser, testNeeding };
