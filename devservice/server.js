#!/usr/bin/env node
'use strict';
// Stand-in for the remote-support service: one HTTP server on loopback that
// carries the message queue (Socket.IO, namespaces "/" and "/remote"), the
// service's HTTP API (/api/v1/…, /api/auth/…, /login), the control API
// (/api/…) and the viewer page (/viewer). With --tls it speaks HTTPS with a
// certificate from a throw-away CA.
//
// When listening it prints one JSON line {"port":N,"url":"…"} on stdout
// (with "ca_file" under --tls); everything else goes to stderr.

const http = require('node:http');
const https = require('node:https');
const fs = require('node:fs');
const path = require('node:path');
const { Server } = require('socket.io');
const { State } = require('./state');
const { attachMQ } = require('./mq');
const { attachRemote } = require('./remote');
const { createControl, HttpError } = require('./control');
const { createServiceAPI, ApiError, RawAnswer } = require('./api');
const { serviceControlRoutes } = require('./service_control');
const { Devices } = require('./devices');
const { Accounts } = require('./accounts');
const { Signer } = require('./signing');
const { HttpLog } = require('./httplog');
const { Faults } = require('./faults');
const { makeCertificates } = require('./tls');
const { createReleases } = require('./releases');
const { AiRelay, aiServiceRoutes, aiControlRoutes } = require('./ai_relay');

const list = (s) => s.split(',').map((t) => t.trim()).filter(Boolean);
const flag = (s) => s === true || s === '1' || s === 'true';

const OPTIONS = {
  // flag: [env var, default, parse]
  port: ['DEVSERVICE_PORT', 0, Number],
  'ping-interval': ['DEVSERVICE_PING_INTERVAL_MS', 25000, Number],
  'ping-timeout': ['DEVSERVICE_PING_TIMEOUT_MS', 20000, Number],
  'max-buffer': ['DEVSERVICE_MAX_BUFFER_BYTES', 64 * 1024 * 1024, Number],
  'ticket-ttl': ['DEVSERVICE_TICKET_TTL_S', 120, Number],
  'log-capacity': ['DEVSERVICE_LOG_CAPACITY', 500, Number],
  tokens: ['DEVSERVICE_TOKENS', [], list],
  'worker-bin': ['DEVSERVICE_WORKER_BIN', 'pontis-remote', String],
  realm: ['DEVSERVICE_REALM', 'apps:pontis:dev', String],
  tls: ['DEVSERVICE_TLS', false, flag],
  'tls-names': ['DEVSERVICE_TLS_NAMES', ['localhost', '127.0.0.1'], list],
  quiet: ['DEVSERVICE_QUIET', false, flag],
  // Stop when the process that started us is gone (tests killed mid-run).
  'exit-with-parent': ['DEVSERVICE_EXIT_WITH_PARENT', false, flag],
};
const SWITCHES = new Set(['quiet', 'tls', 'exit-with-parent']); // flags that take no value

function parseConfig(argv = process.argv.slice(2), env = process.env) {
  const raw = {};
  for (let i = 0; i < argv.length; i++) {
    const m = /^--([\w-]+)(?:=(.*))?$/.exec(argv[i]);
    if (!m || !(m[1] in OPTIONS)) throw new Error(`unknown argument ${argv[i]}`);
    if (m[2] !== undefined) raw[m[1]] = m[2];
    else if (SWITCHES.has(m[1])) raw[m[1]] = true;
    else if (i + 1 < argv.length) raw[m[1]] = argv[++i];
    else throw new Error(`${argv[i]} needs a value`);
  }
  const config = {};
  for (const [flag, [envName, dflt, parse]] of Object.entries(OPTIONS)) {
    const key = flag.replace(/-(\w)/g, (_, c) => c.toUpperCase());
    const value = raw[flag] ?? env[envName];
    config[key] = value === undefined || value === '' ? dflt : parse(value);
    if (typeof config[key] === 'number' && !(config[key] >= 0)) throw new Error(`--${flag}: not a number ≥ 0`);
  }
  return config;
}

const VIEWER_DIR = path.join(__dirname, 'viewer');
const CONTENT_TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8' };

function serveViewer(req, res) {
  const { pathname } = new URL(req.url, 'http://localhost');
  let file;
  if (pathname === '/' || pathname === '/viewer' || pathname === '/viewer/') file = 'index.html';
  else if (pathname === '/viewer/devices') file = 'devices.html';
  else if (pathname === '/viewer/support') file = 'support.html';
  else if (pathname.startsWith('/viewer/')) file = pathname.slice('/viewer/'.length);
  else return false;
  if (!/^[\w.-]+$/.test(file) || file.startsWith('.')) return false;
  const full = path.join(VIEWER_DIR, file);
  fs.readFile(full, (err, data) => {
    if (err) {
      res.writeHead(404, { 'content-type': 'text/plain' }).end('not found\n');
      return;
    }
    res.writeHead(200, { 'content-type': CONTENT_TYPES[path.extname(file)] ?? 'application/octet-stream', 'cache-control': 'no-store' });
    res.end(data);
  });
  return true;
}

// Starts the service; resolves to {port, url, caFile, io, state, close()}.
async function start(config) {
  const log = config.quiet ? () => {} : (msg) => process.stderr.write(`${new Date().toISOString()} ${msg}\n`);
  const state = new State({ ticketTtlS: config.ticketTtl, logCapacity: config.logCapacity, tokens: config.tokens });
  let url = '';
  const baseURL = () => url;
  const devices = new Devices({ state, realm: config.realm, baseURL });
  const accounts = new Accounts({ state, baseURL });
  const signer = new Signer();
  const httpLog = new HttpLog();
  const faults = new Faults();
  const certs = config.tls ? await makeCertificates(config.tlsNames) : null;

  let control = null;
  const aiRelay = new AiRelay();
  const serviceAPI = createServiceAPI({ devices, accounts, httpLog, faults, log, extraRoutes: aiServiceRoutes(aiRelay, { ApiError, RawAnswer }) });
  const releases = createReleases({ baseURL });
  const handler = async (req, res) => {
    try {
      if (await releases(req, res)) return;
      if (await serviceAPI(req, res)) return;
      if (await control(req, res)) return;
      if (req.method === 'GET' && serveViewer(req, res)) return;
      res.writeHead(404, { 'content-type': 'text/plain' }).end('not found\n');
    } catch (e) {
      log(`http: ${e.stack}`);
      if (!res.headersSent) res.writeHead(500).end();
    }
  };
  const httpServer = certs ? https.createServer({ key: certs.key, cert: certs.cert }, handler) : http.createServer(handler);

  const io = new Server(httpServer, {
    maxHttpBufferSize: config.maxBuffer,
    pingInterval: config.pingInterval,
    pingTimeout: config.pingTimeout,
    serveClient: true,
  });
  const mq = attachMQ(io, state, log);
  const remote = attachRemote(io, state, log);
  const serviceRoutes = serviceControlRoutes({ state, mq, devices, accounts, signer, httpLog, faults, baseURL });
  // The AI routes need the session starters that the other control routes own.
  const starters = {};
  const aiRoutes = aiControlRoutes(aiRelay, {
    startSession: (body) => starters.startSession(body),
    connectRequest: (body) => serviceRoutes.connectRequest(body),
    baseURL,
    HttpError,
  });
  control = createControl({ io, state, mq, remote, config, baseURL, extraRoutes: [...serviceRoutes, ...aiRoutes] });
  starters.startSession = control.startSession;
  const sweeper = setInterval(() => state.sweep(), 60_000).unref();

  return new Promise((resolve, reject) => {
    httpServer.once('error', reject);
    httpServer.listen(config.port, '127.0.0.1', () => {
      const { port } = httpServer.address();
      url = `${certs ? 'https' : 'http'}://127.0.0.1:${port}`;
      log(`devservice listening on ${url}`);
      resolve({
        port,
        url,
        caFile: certs?.caFile,
        io,
        state,
        close: () =>
          new Promise((done) => {
            clearInterval(sweeper);
            faults.release();
            io.close(() => {
              if (certs) fs.rmSync(certs.dir, { recursive: true, force: true });
              done();
            });
            httpServer.closeAllConnections();
          }),
      });
    });
  });
}

if (require.main === module) {
  let config;
  try {
    config = parseConfig();
  } catch (e) {
    process.stderr.write(`devservice: ${e.message}\n`);
    process.exit(2);
  }
  start(config).then(
    (svc) => {
      const line = { port: svc.port, url: svc.url };
      if (svc.caFile) line.ca_file = svc.caFile;
      process.stdout.write(`${JSON.stringify(line)}\n`);
      const stop = () => svc.close().then(() => process.exit(0));
      process.once('SIGINT', stop);
      process.once('SIGTERM', stop);
      if (config.exitWithParent) {
        const parent = process.ppid;
        setInterval(() => process.ppid !== parent && stop(), 1000).unref();
      }
    },
    (e) => {
      process.stderr.write(`devservice: ${e.message}\n`);
      process.exit(1);
    },
  );
}

module.exports = { start, parseConfig };
