'use strict';
// The AI relay of the service as the agent's assistant calls it, driven by a
// step script per session: each step request takes the next line of the
// script, is checked against what the line expects, and gets the line's
// answer. Status reports, control polls and token renewals are recorded, and
// tests queue the operator's control texts.

const { randomId } = require('./state');

const AI = '/api/v1/ai';
const MAX_SCRIPT_LINES = 100000;

// A script is an array of lines or JSON-lines text. A line:
//   {respond: {...relay answer...}}          answered with status 200
//   {status, body | raw, content_type}       any other answer (raw: text as is)
//   {delay_ms, stall}                         late, or never (held until the caller goes)
//   {expect: {has, lacks, equals, contains, absent_text}}  checks of the request
//   {repeat: n}                               the line stands for n requests
//   {control: ["approve", …]}                 queued for the control poll after answering
function parseScript(script) {
  let lines = script;
  if (typeof script === 'string') {
    lines = script
      .split('\n')
      .map((l) => l.trim())
      .filter((l) => l !== '' && !l.startsWith('#'))
      .map((l, i) => {
        try {
          return JSON.parse(l);
        } catch (e) {
          throw new Error(`script line ${i + 1}: ${e.message}`);
        }
      });
  }
  if (!Array.isArray(lines)) throw new Error('script must be an array of lines or JSON-lines text');
  const out = [];
  for (const [i, l] of lines.entries()) {
    if (l === null || typeof l !== 'object' || Array.isArray(l)) throw new Error(`script line ${i + 1}: not an object`);
    const repeat = l.repeat === undefined ? 1 : Number(l.repeat);
    if (!Number.isInteger(repeat) || repeat < 1) throw new Error(`script line ${i + 1}: repeat must be a whole number ≥ 1`);
    if (l.status !== undefined && !(Number.isInteger(l.status) && l.status >= 100 && l.status <= 599)) throw new Error(`script line ${i + 1}: status must be an HTTP status`);
    if (out.length + repeat > MAX_SCRIPT_LINES) throw new Error(`script longer than ${MAX_SCRIPT_LINES} steps`);
    for (let k = 0; k < repeat; k++) out.push(l);
  }
  return out;
}

// What a request must hold; returns the list of problems (empty when it passes).
function check(expect, request, rawBody) {
  if (!expect) return [];
  const problems = [];
  const has = (k) => Object.prototype.hasOwnProperty.call(request, k);
  for (const k of expect.has ?? []) if (!has(k)) problems.push(`missing ${k}`);
  for (const k of expect.lacks ?? []) if (has(k)) problems.push(`unexpected ${k}`);
  for (const [k, v] of Object.entries(expect.equals ?? {})) {
    if (JSON.stringify(request[k]) !== JSON.stringify(v)) problems.push(`${k} is ${JSON.stringify(request[k])}, want ${JSON.stringify(v)}`);
  }
  for (const [k, v] of Object.entries(expect.contains ?? {})) {
    const got = typeof request[k] === 'string' ? request[k] : JSON.stringify(request[k] ?? null);
    if (!got.includes(v)) problems.push(`${k} does not contain ${JSON.stringify(v)}`);
  }
  for (const t of expect.absent_text ?? []) if (rawBody.includes(t)) problems.push(`request holds ${JSON.stringify(t)}`);
  return problems;
}

// The request as kept for inspection: the screenshot only by its size.
function summarize(request) {
  const kept = { ...request };
  if (typeof kept.screenshot === 'string') {
    kept.screenshot_bytes = Buffer.from(kept.screenshot, 'base64').length;
    delete kept.screenshot;
  }
  return kept;
}

class AiRelay {
  constructor() {
    this.tokens = new Map(); // token → session id
    this.sessions = new Map();
    this.keepRequests = 200; // per session, the latest
  }

  session(id) {
    let s = this.sessions.get(id);
    if (!s) {
      s = { id, script: [], next: 0, requests: [], steps: 0, statuses: [], controls: [], controlPolls: 0, failures: [], renewals: 0, renewToken: undefined };
      this.sessions.set(id, s);
    }
    return s;
  }

  // Sets up a session's relay: a token for the agent and its script.
  open({ session_id: sessionId, script = [], renew_token: renewToken }) {
    if (typeof sessionId !== 'string' || sessionId === '') throw new Error('session_id required');
    const s = this.session(sessionId);
    s.script = parseScript(script);
    s.next = 0;
    s.renewToken = renewToken;
    const token = `ai-${randomId(16)}`;
    this.tokens.set(token, sessionId);
    return { session_id: sessionId, ai_token: token, steps: s.script.length };
  }

  describe(s) {
    return {
      session_id: s.id,
      steps: s.steps,
      remaining: s.script.length - s.next,
      statuses: s.statuses,
      control_polls: s.controlPolls,
      pending_controls: s.controls,
      renewals: s.renewals,
      failures: s.failures,
      requests: s.requests,
    };
  }

  // The session a bearer token opens, or undefined.
  authorize(req) {
    const m = /^Bearer (.+)$/.exec(req.headers.authorization ?? '');
    return m ? this.tokens.get(m[1]) : undefined;
  }
}

// Routes of the service API: [method, path, handler(ctx)].
function aiServiceRoutes(relay, { ApiError, RawAnswer }) {
  function who(ctx) {
    const sid = relay.authorize(ctx.req);
    if (sid === undefined) throw new ApiError(401, 'unauthorized');
    return sid;
  }
  return [
    ['POST', `${AI}/computer`, async (ctx) => {
      const sid = who(ctx);
      const request = ctx.json();
      if (request.session_id !== sid) throw new ApiError(403, 'session_mismatch');
      const s = relay.session(sid);
      const index = s.steps++;
      s.requests.push({ index, ...summarize(request) });
      if (s.requests.length > relay.keepRequests) s.requests.shift();
      const line = s.script[s.next++];
      if (!line) {
        s.failures.push({ index, problems: ['no script line left'] });
        throw new ApiError(409, 'script_exhausted');
      }
      const problems = check(line.expect, request, ctx.rawText());
      if (problems.length) s.failures.push({ index, problems });
      if (line.delay_ms > 0) await new Promise((r) => setTimeout(r, line.delay_ms));
      if (line.stall) {
        await new Promise((r) => ctx.res.once('close', r));
        return new RawAnswer(null);
      }
      if (Array.isArray(line.control)) s.controls.push(...line.control.map(String));
      if (line.status !== undefined || line.raw !== undefined) {
        const body = line.raw !== undefined ? String(line.raw) : JSON.stringify(line.body ?? {});
        return new RawAnswer({ status: line.status ?? 200, body, contentType: line.content_type ?? 'application/json' });
      }
      return line.respond ?? { done: true, text: 'script line without an answer' };
    }],
    ['POST', `${AI}/session-token/renew`, (ctx) => {
      const sid = who(ctx);
      const s = relay.session(sid);
      s.renewals++;
      if (s.renewToken !== undefined) return { token: s.renewToken };
      const token = `ai-${randomId(16)}`;
      relay.tokens.set(token, sid);
      return { token };
    }],
    ['POST', `${AI}/status`, (ctx) => {
      const sid = who(ctx);
      const { session_id: id, status } = ctx.json();
      if (id !== sid) throw new ApiError(403, 'session_mismatch');
      relay.session(sid).statuses.push(String(status));
      return {};
    }],
    ['GET', `${AI}/control`, (ctx) => {
      const sid = who(ctx);
      if (ctx.query.get('session_id') !== sid) throw new ApiError(403, 'session_mismatch');
      const s = relay.session(sid);
      s.controlPolls++;
      return { action: s.controls.shift() ?? '' };
    }],
  ];
}

// Control routes: open a scripted session (and start it: a worker command
// line, or a connect request to a device), inspect it, queue control texts.
function aiControlRoutes(relay, { startSession, connectRequest, baseURL, HttpError }) {
  function known(id) {
    const s = relay.sessions.get(decodeURIComponent(id));
    if (!s) throw new HttpError(404, 'unknown ai session');
    return s;
  }
  return [
    ['POST', /^\/api\/ai\/sessions$/, async (body) => {
      const sessionId = typeof body.session_id === 'string' && body.session_id ? body.session_id : randomId(8);
      if (typeof body.task !== 'string' || body.task === '') throw new Error('task required');
      const opened = relay.open({ session_id: sessionId, script: body.script ?? [], renew_token: body.renew_token });
      const assistant = {
        mode: 'autonomous',
        task: body.task,
        safety: body.safety ?? '',
        provider: body.provider ?? '',
        server: body.server || baseURL(),
        ai_token: opened.ai_token,
        max_steps: body.max_steps ?? 0,
        max_seconds: body.max_seconds ?? 0,
        gate_timeout: body.gate_timeout ?? 0,
        approval: body.approval ?? '',
      };
      const { script, renew_token: _r, machine_id: machineId, ...rest } = body;
      if (machineId !== undefined) {
        // The device's host learns the assistant's settings from the request.
        const sent = await connectRequest({ ...rest, ...assistant, machine_id: machineId, session_id: sessionId });
        return { ...opened, ...sent };
      }
      return { ...opened, ...startSession({ ...rest, ...assistant, session_id: sessionId }) };
    }],
    ['GET', /^\/api\/ai\/sessions\/([^/]+)$/, (body, m) => relay.describe(known(m[1]))],
    ['POST', /^\/api\/ai\/sessions\/([^/]+)\/control$/, (body, m) => {
      const s = known(m[1]);
      const texts = Array.isArray(body.actions) ? body.actions : [body.action];
      for (const t of texts) {
        if (typeof t !== 'string' || t === '') throw new Error('action required');
        s.controls.push(t);
      }
      return { pending: s.controls };
    }],
  ];
}

module.exports = { AiRelay, aiServiceRoutes, aiControlRoutes, parseScript, check };
