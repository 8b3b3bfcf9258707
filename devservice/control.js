'use strict';
// Control API for tests and the demo: JSON over HTTP on loopback, under /api/.

const { randomId } = require('./state');
const { workerArgv, shellQuote } = require('./worker_argv');

const MAX_BODY = 16 * 1024 * 1024;

class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

function readJSON(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > MAX_BODY) {
        reject(new HttpError(413, 'body too large'));
        req.destroy();
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => {
      const text = Buffer.concat(chunks).toString('utf8');
      if (text.trim() === '') return resolve({});
      try {
        const v = JSON.parse(text);
        if (v === null || typeof v !== 'object' || Array.isArray(v)) throw new Error('not an object');
        resolve(v);
      } catch (e) {
        reject(new HttpError(400, `invalid JSON body: ${e.message}`));
      }
    });
    req.on('error', reject);
  });
}

function send(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'content-type': 'application/json', 'cache-control': 'no-store' });
  res.end(text);
}

function requireString(body, key) {
  const v = body[key];
  if (typeof v !== 'string' || v === '') throw new Error(`${key} required`);
  return v;
}

function createControl({ io, state, mq, remote, config, baseURL, extraRoutes = [] }) {
  function sessionSummary(s) {
    return { session_id: s.id, created_at: new Date(s.createdAt).toISOString(), closed: s.closed, ...remote.counts(s.id), counts: s.counts };
  }

  function startSession(body) {
    const sessionId = body.session_id || randomId(8);
    const existing = state.sessions.get(sessionId);
    if (existing?.closed) throw new HttpError(409, 'session closed');
    const agent = state.mintTicket(sessionId, 'agent');
    const viewer = state.mintTicket(sessionId, 'viewer');
    const mqURL = body.mq || baseURL();
    const argv = workerArgv({ ...body, exe: body.exe || config.workerBin, mq: mqURL, session_id: sessionId, ticket: agent.ticket, fallback_server: baseURL() });
    const viewerURL = `${baseURL()}/viewer?session=${encodeURIComponent(sessionId)}&ticket=${encodeURIComponent(viewer.ticket)}`;
    return {
      session_id: sessionId,
      agent_ticket: agent.ticket,
      viewer_ticket: viewer.ticket,
      expires_in: agent.expires_in,
      mq: mqURL,
      viewer_url: viewerURL,
      argv,
      command: shellQuote(argv),
    };
  }

  // A message-queue outage: every socket is dropped at once and new ones are
  // refused until it ends, while the HTTP API and all state stay as they are.
  let outageUntil = 0;
  io.engine.opts.allowRequest = (req, cb) => (Date.now() < outageUntil ? cb('message queue unavailable', false) : cb(null, true));
  function mqOutage(body) {
    const ms = Number(body.ms);
    if (!Number.isInteger(ms) || ms < 0) throw new Error('ms must be a whole number ≥ 0');
    outageUntil = Date.now() + ms;
    const dropped = Object.keys(io.engine.clients).length;
    for (const client of Object.values(io.engine.clients)) client.close();
    return { dropped, until: new Date(outageUntil).toISOString() };
  }

  const routes = [
    ['POST', /^\/api\/mq\/outage$/, (body) => mqOutage(body)],
    ['GET', /^\/api\/health$/, () => ({
      ok: true,
      uptime_s: Math.round(process.uptime()),
      sessions: state.sessions.size,
      sockets: { root: io.of('/').sockets.size, remote: io.of('/remote').sockets.size },
    })],
    ['POST', /^\/api\/tokens$/, (body) => {
      if (body.token !== undefined && (typeof body.token !== 'string' || body.token === '')) throw new Error('token must be a non-empty string');
      return state.addToken(body.token, typeof body.name === 'string' ? body.name : '');
    }],
    ['POST', /^\/api\/tickets$/, (body) => {
      const ttl = body.ttl_s === undefined ? undefined : Number(body.ttl_s);
      if (ttl !== undefined && !(ttl >= 0)) throw new Error('ttl_s must be a number ≥ 0');
      return state.mintTicket(body.session_id, body.role, ttl);
    }],
    ['POST', /^\/api\/publish$/, (body) => mq.publish({
      producer: requireString(body, 'producer'),
      event: requireString(body, 'event'),
      message: body.message ?? null,
      from: body.from,
      to: body.to,
      enc: body.enc,
    })],
    ['GET', /^\/api\/subscriptions$/, () => ({ subscriptions: mq.subscriptions() })],
    ['POST', /^\/api\/sessions$/, (body) => startSession(body)],
    ['GET', /^\/api\/sessions$/, () => ({ sessions: [...state.sessions.values()].map(sessionSummary) })],
    ['GET', /^\/api\/sessions\/([^/]+)$/, (body, m) => sessionSummary(knownSession(m[1]))],
    ['GET', /^\/api\/sessions\/([^/]+)\/events$/, (body, m, query) => {
      const s = knownSession(m[1]);
      const since = Number(query.get('since') ?? 0) || 0;
      const events = s.events({ since, event: query.get('event') ?? undefined, from: query.get('from') ?? undefined });
      return { session_id: s.id, events, last_seq: s.nextSeq - 1 };
    }],
    ['POST', /^\/api\/sessions\/([^/]+)\/emit$/, (body, m) => {
      const s = knownSession(m[1]);
      const to = body.to ?? 'agent';
      if (to !== 'agent' && to !== 'viewer') throw new Error('to must be "agent" or "viewer"');
      const event = requireString(body, 'event');
      const args = typeof body.binary_base64 === 'string' ? [Buffer.from(body.binary_base64, 'base64')] : [body.data ?? null];
      return { reached: remote.inject(s.id, to, event, args) };
    }],
    ['POST', /^\/api\/sessions\/([^/]+)\/close$/, (body, m) => {
      remote.close(knownSession(m[1]).id);
      return { ok: true };
    }],
    ...extraRoutes,
  ];

  function knownSession(encodedId) {
    const s = state.sessions.get(decodeURIComponent(encodedId));
    if (!s) throw new HttpError(404, 'unknown session');
    return s;
  }

  // Returns true when the request was an API request (answered here).
  async function handle(req, res) {
    const url = new URL(req.url, 'http://localhost');
    if (!url.pathname.startsWith('/api/')) return false;
    const candidates = routes.filter(([, re]) => re.test(url.pathname));
    const route = candidates.find(([method]) => method === req.method);
    if (!route) {
      send(res, candidates.length ? 405 : 404, { error: candidates.length ? 'method not allowed' : 'not found' });
      return true;
    }
    try {
      const body = req.method === 'POST' ? await readJSON(req) : {};
      const result = await route[2](body, url.pathname.match(route[1]), url.searchParams, res);
      send(res, 200, result);
    } catch (e) {
      send(res, e.status ?? 400, { error: e.message });
    }
    return true;
  }
  handle.startSession = startSession;
  return handle;
}

module.exports = { createControl, HttpError };
