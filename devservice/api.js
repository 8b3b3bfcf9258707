'use strict';
// The service's HTTP API as the agent calls it: device provisioning, the
// heartbeat and the answers to connect requests (device token as API key),
// the account, support sessions and device registration (bearer token), and
// sign-in (/login, the code exchange, single sign-on). Every request is
// logged as received and may be answered by a scripted fault first.

const { readBody, MAX_BODY } = require('./httplog');

const LOGGED_AI_BODY = 64 * 1024;

class ApiError extends Error {
  constructor(status, code) {
    super(code);
    this.status = status;
  }
}

// An answer a route writes itself: status, body and content type as given, or
// nothing at all (null: the response was already dealt with).
class RawAnswer {
  constructor(answer) {
    this.answer = answer;
  }
}

function isServicePath(pathname) {
  return pathname.startsWith('/api/v1/') || pathname.startsWith('/api/auth/') || pathname === '/login';
}

function sendJSON(res, status, body) {
  res.writeHead(status, { 'content-type': 'application/json', 'cache-control': 'no-store' });
  res.end(JSON.stringify(body));
}

function text(v) {
  return typeof v === 'string' ? v : '';
}

function createServiceAPI({ devices, accounts, httpLog, faults, log, extraRoutes = [] }) {
  // ---- credentials ----

  function device(ctx, id) {
    const d = devices.authorize(id, ctx.req.headers['x-api-key']);
    if (!d) throw new ApiError(401, 'unauthorized');
    return d;
  }

  // The bearer token's entry; 401 for a missing or unknown token.
  function bearer(ctx) {
    const m = /^Bearer (.*)$/.exec(ctx.req.headers.authorization ?? '');
    const entry = m ? accounts.bearer(m[1]) : undefined;
    if (!entry) throw new ApiError(401, 'unauthorized');
    return entry;
  }

  function account(ctx) {
    const entry = bearer(ctx);
    const a = entry.email && accounts.account(entry.email);
    if (!a) throw new ApiError(401, 'unauthorized');
    return a;
  }

  // A support session of the caller: signed-in sessions for their account,
  // anonymous ones for the token made with them.
  function ownSession(ctx, kind, id) {
    const entry = bearer(ctx);
    const s = accounts.sessions.get(id);
    const mine = s && s.kind === kind && (kind === 'anon' ? entry.anon === id : entry.email !== undefined && s.owner === entry.email);
    if (!mine) throw new ApiError(404, 'unknown_session');
    return s;
  }

  function ticketOf(ctx) {
    const ticket = ctx.json().ticket;
    if (typeof ticket !== 'string' || ticket === '') throw new ApiError(400, 'ticket_required');
    return ticket;
  }

  const FINAL = new Set(['cancelled', 'ended', 'declined']);
  function finish(s, state) {
    if (!FINAL.has(s.state)) accounts.setState(s, state);
    return { id: s.id, state: s.state };
  }

  function recordViewerTicket(s, ticket) {
    s.viewerTickets.push({ ticket, at: new Date().toISOString() });
    return {};
  }

  // ---- routes: [method, path pattern, handler(ctx, ...path parts)] ----

  const DEV = '/api/v1/remote-desktop/devices';
  const routes = [
    ['POST', `${DEV}/provision`, (ctx) => {
      const body = ctx.json();
      const machineId = text(body.machine_id);
      if (!machineId) throw new ApiError(400, 'machine_id_required');
      return devices.provision({
        machineId,
        deviceId: text(body.device_id),
        label: text(body.label),
        reprovision: body.reprovision === true,
        token: text(ctx.req.headers['x-device-token']),
      });
    }],
    ['POST', `${DEV}/:id/seen`, (ctx, id) => {
      devices.seen(device(ctx, id));
      return null;
    }],
    ['POST', `${DEV}/:id/connect/:sid/:answer`, (ctx, id, sid, answer) => {
      const d = device(ctx, id);
      const c = devices.connectFor(d, sid);
      if (!c) throw new ApiError(404, 'unknown_session');
      if (answer === 'accept') {
        if (c.rejected) throw new ApiError(409, 'session_rejected');
        return { agent_token: devices.accept(c, ctx.json().claim_confirmed === true) };
      }
      if (answer === 'reject') {
        devices.reject(c);
        return {};
      }
      if (answer === 'viewer-ticket') {
        devices.reportViewerTicket(c, ticketOf(ctx));
        return {};
      }
      throw new ApiError(404, 'not_found');
    }],
    ['POST', DEV, (ctx) => {
      const a = account(ctx);
      const body = ctx.json();
      const recordId = text(body.machine_id);
      if (!recordId) throw new ApiError(400, 'machine_id_required');
      const r = devices.register({ recordId, label: text(body.label), token: text(body.device_token), email: a.email });
      if (r.error) throw new ApiError(r.status, r.error);
      return r.answer;
    }],
    ['DELETE', `${DEV}/:id`, (ctx, id) => {
      const r = devices.unregister(id, account(ctx).email);
      if (r.error) throw new ApiError(r.status, r.error);
      return {};
    }],

    ['GET', '/api/v1/account/summary', (ctx) => accounts.summary(account(ctx))],
    ['POST', '/api/v1/relay/support-pin', (ctx) => accounts.standingPin(account(ctx), ctx.query.get('refresh') === '1')],
    ['GET', '/api/v1/relay/sessions/mine', (ctx) => {
      const s = accounts.mine(account(ctx).email);
      if (!s) throw new ApiError(404, 'no_session');
      return { id: s.id, state: s.state, ...accounts.live(s), operator_online: s.operatorOnline };
    }],
    ['POST', '/api/v1/relay/sessions', (ctx) => {
      const a = account(ctx);
      const body = ctx.json();
      const r = accounts.createSupport({ kind: 'relay', owner: a.email, operatorEmail: text(body.operator_email), operatorPhone: text(body.operator_phone), problem: text(body.problem) });
      if (r.error) throw new ApiError(404, r.error);
      const s = r.session;
      return { id: s.id, pin: s.pin, expires_at: new Date(s.expiresAt).toISOString(), invited: s.invited };
    }],
    ['POST', '/api/v1/relay/sessions/:id/:action', (ctx, id, action) => {
      const s = ownSession(ctx, 'relay', id);
      if (action === 'cancel') return finish(s, 'cancelled');
      if (action === 'end') return finish(s, 'ended');
      if (action === 'viewer-ticket') return recordViewerTicket(s, ticketOf(ctx));
      if (action !== 'consent') throw new ApiError(404, 'not_found');
      const accept = ctx.json().accept;
      if (typeof accept !== 'boolean') throw new ApiError(400, 'accept_required');
      if (s.state !== 'pending_consent') throw new ApiError(409, 'not_pending_consent');
      s.consent = accept;
      accounts.setState(s, accept ? 'active' : 'declined');
      return { ...accounts.live(s), session_id: s.id };
    }],
    ['POST', '/api/v1/relay/anon-sessions', (ctx) => {
      const body = ctx.json();
      const r = accounts.createSupport({
        kind: 'anon',
        operatorEmail: text(body.operator_email),
        operatorPhone: text(body.operator_phone),
        problem: text(body.problem),
        label: text(body.label),
      });
      if (r.error) throw new ApiError(404, r.error);
      const s = r.session;
      return { id: s.id, token: s.token, expires_at: new Date(s.expiresAt).toISOString(), invited: s.invited };
    }],
    ['GET', '/api/v1/relay/anon-sessions/:id', (ctx, id) => {
      const s = ownSession(ctx, 'anon', id);
      return { id: s.id, state: s.state, ...accounts.live(s) };
    }],
    ['POST', '/api/v1/relay/anon-sessions/:id/:action', (ctx, id, action) => {
      const s = ownSession(ctx, 'anon', id);
      if (action === 'cancel') return finish(s, 'cancelled');
      if (action === 'end') return finish(s, 'ended');
      if (action === 'viewer-ticket') return recordViewerTicket(s, ticketOf(ctx));
      throw new ApiError(404, 'not_found');
    }],

    ['POST', '/api/v1/auth/sso', (ctx) => {
      const email = accounts.verifyJWT(ctx.json().jwt);
      if (!email) throw new ApiError(401, 'invalid_jwt');
      const { token } = accounts.addAccount({ email });
      return { token, user: { email } };
    }],
    ['POST', '/api/auth/exchange', (ctx) => {
      const jwt = accounts.exchange(ctx.json().code);
      if (!jwt) throw new ApiError(400, 'invalid_code');
      return { jwt };
    }],
    // The sign-in page signs in at once and sends the browser back with a code.
    ['GET', '/login', (ctx) => {
      let back;
      try {
        back = new URL(ctx.query.get('redirect_uri') ?? '');
      } catch {
        throw new ApiError(400, 'invalid_redirect_uri');
      }
      if (back.protocol !== 'http:' || !['127.0.0.1', 'localhost', '[::1]'].includes(back.hostname)) throw new ApiError(400, 'invalid_redirect_uri');
      if (accounts.login.error) back.searchParams.set('error', accounts.login.error);
      else back.searchParams.set('code', accounts.newCode());
      back.searchParams.set('state', ctx.query.get('state') ?? '');
      return { redirect: back.href };
    }],
    ...extraRoutes,
  ].map(([method, pattern, handler]) => [method, new RegExp(`^${pattern.replace(/:\w+/g, '([^/]+)')}$`), handler]);

  function context(req, res, url, raw) {
    let parsed;
    return {
      req,
      res,
      query: url.searchParams,
      rawText: () => raw.toString('utf8'),
      json() {
        if (parsed === undefined) {
          const t = raw.toString('utf8');
          try {
            parsed = t.trim() === '' ? {} : JSON.parse(t);
          } catch {
            throw new ApiError(400, 'invalid_json');
          }
          if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) throw new ApiError(400, 'invalid_json');
        }
        return parsed;
      },
    };
  }

  function answer(res, result) {
    if (result instanceof RawAnswer) {
      const a = result.answer;
      if (a && !res.headersSent && !res.destroyed) res.writeHead(a.status, { 'content-type': a.contentType, 'cache-control': 'no-store' }).end(a.body);
    } else if (result === null) res.writeHead(204).end();
    else if (result.redirect) res.writeHead(302, { location: result.redirect, 'content-type': 'text/html; charset=utf-8' }).end('<html><body>Returning to the application…</body></html>');
    else sendJSON(res, 200, result);
  }

  // Returns true when the request was for the service API (answered here).
  return async function handle(req, res) {
    const url = new URL(req.url, 'http://localhost');
    if (!isServicePath(url.pathname)) return false;
    // Step requests carry screenshots: a larger cap, and the log keeps only their start.
    const aiStep = url.pathname.startsWith('/api/v1/ai/');
    const { body, truncated } = await readBody(req, aiStep ? 16 * MAX_BODY : MAX_BODY);
    if (aiStep && body.length > LOGGED_AI_BODY) httpLog.record(req, body.subarray(0, LOGGED_AI_BODY), true);
    else httpLog.record(req, body, truncated);
    const fault = faults.take(req.method, url.pathname);
    if (fault && (await faults.apply(fault, req, res))) return true;
    if (truncated) {
      sendJSON(res, 413, { error: 'body_too_large' });
      return true;
    }
    const candidates = routes.filter(([, re]) => re.test(url.pathname));
    const route = candidates.find(([method]) => method === req.method);
    if (!route) {
      sendJSON(res, candidates.length ? 405 : 404, { error: candidates.length ? 'method_not_allowed' : 'not_found' });
      return true;
    }
    try {
      let parts;
      try {
        parts = url.pathname.match(route[1]).slice(1).map(decodeURIComponent);
      } catch {
        throw new ApiError(400, 'bad_path');
      }
      answer(res, await route[2](context(req, res, url, body), ...parts));
    } catch (e) {
      if (!(e instanceof ApiError)) log(`api: ${req.method} ${url.pathname}: ${e.stack}`);
      sendJSON(res, e instanceof ApiError ? e.status : 500, { error: e instanceof ApiError ? e.message : 'internal' });
    }
    return true;
  };
}

module.exports = { createServiceAPI, isServicePath, ApiError, RawAnswer };
