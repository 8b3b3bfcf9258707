'use strict';
// In-memory state of the stand-in service: bearer tokens for the root
// namespace, one-time session tickets, and per-session event logs.

const crypto = require('node:crypto');

const ROLES = new Set(['agent', 'viewer']);

function randomId(bytes = 16) {
  return crypto.randomBytes(bytes).toString('hex');
}

// Keeps JSON arguments readable in the event log: long strings (base64
// frames, command output) are cut, buffers become their length.
function summarise(value, depth = 0) {
  if (Buffer.isBuffer(value) || value instanceof ArrayBuffer || ArrayBuffer.isView(value)) {
    return { $binary: value.byteLength };
  }
  if (typeof value === 'string') {
    return value.length > 1024 ? `${value.slice(0, 64)}…[${value.length} chars]` : value;
  }
  if (value === null || typeof value !== 'object') return value;
  if (depth > 8) return '…';
  if (Array.isArray(value)) return value.map((v) => summarise(v, depth + 1));
  const out = {};
  for (const [k, v] of Object.entries(value)) out[k] = summarise(v, depth + 1);
  return out;
}

function argSize(arg) {
  if (arg === undefined) return 0;
  if (Buffer.isBuffer(arg) || arg instanceof ArrayBuffer || ArrayBuffer.isView(arg)) return arg.byteLength;
  try {
    return Buffer.byteLength(JSON.stringify(arg) ?? '');
  } catch {
    return 0;
  }
}

class Session {
  constructor(id, logCapacity) {
    this.id = id;
    this.createdAt = Date.now();
    this.logCapacity = logCapacity;
    // Kept per event name, so that a stream of frames does not push rare
    // events (worker.ready, exec.caps) out of the log.
    this.logs = new Map();
    this.nextSeq = 1;
    this.counts = {}; // "<from> <event>" → {count, bytes}
    this.closed = false;
  }

  // from: "agent", "viewer", "service" or "server" (joins, leaves, auth).
  record(from, event, args) {
    const binary = args.some((a) => Buffer.isBuffer(a) || a instanceof ArrayBuffer || ArrayBuffer.isView(a));
    const size = args.reduce((n, a) => n + argSize(a), 0);
    const entry = {
      seq: this.nextSeq++,
      at: Date.now(),
      from,
      event,
      size,
      binary,
      args: args.map((a) => summarise(a)),
    };
    const key = `${from} ${event}`;
    let log = this.logs.get(key);
    if (!log) this.logs.set(key, (log = []));
    log.push(entry);
    if (log.length > this.logCapacity) log.splice(0, log.length - this.logCapacity);
    const c = (this.counts[key] ??= { count: 0, bytes: 0 });
    c.count += 1;
    c.bytes += size;
    return entry;
  }

  events({ since = 0, event, from } = {}) {
    const out = [];
    for (const log of this.logs.values()) {
      if (log.length === 0) continue;
      const { event: e, from: f } = log[0];
      if ((event !== undefined && e !== event) || (from !== undefined && f !== from)) continue;
      for (const entry of log) if (entry.seq > since) out.push(entry);
    }
    return out.sort((a, b) => a.seq - b.seq);
  }
}

class State {
  constructor({ ticketTtlS = 120, logCapacity = 500, tokens = [] } = {}) {
    this.ticketTtlS = ticketTtlS;
    this.logCapacity = logCapacity;
    this.tokens = new Map(); // token → {name}
    this.tickets = new Map(); // ticket → {sessionId, role, expiresAt, usedAt}
    this.sessions = new Map();
    for (const t of tokens) this.addToken(t, 'preset');
  }

  addToken(token = randomId(), name = '') {
    this.tokens.set(token, { name });
    return { token, name };
  }

  removeToken(token) {
    return this.tokens.delete(token);
  }

  tokenInfo(token) {
    return typeof token === 'string' ? this.tokens.get(token) : undefined;
  }

  session(id) {
    let s = this.sessions.get(id);
    if (!s) {
      s = new Session(id, this.logCapacity);
      this.sessions.set(id, s);
    }
    return s;
  }

  mintTicket(sessionId, role, ttlS = this.ticketTtlS) {
    if (typeof sessionId !== 'string' || sessionId === '') throw new Error('session_id required');
    if (!ROLES.has(role)) throw new Error('role must be "agent" or "viewer"');
    this.session(sessionId);
    const ticket = randomId();
    this.tickets.set(ticket, { sessionId, role, expiresAt: Date.now() + ttlS * 1000, usedAt: 0 });
    return { session_id: sessionId, ticket, expires_in: ttlS };
  }

  // Spends a ticket. Returns {sessionId, role} or {error}. A spent ticket
  // stays known so that a second use is reported as such.
  redeemTicket(ticket) {
    const t = typeof ticket === 'string' ? this.tickets.get(ticket) : undefined;
    if (!t) return { error: 'invalid ticket' };
    if (t.usedAt) return { error: 'ticket already used' };
    if (Date.now() > t.expiresAt) return { error: 'expired' };
    t.usedAt = Date.now();
    return { sessionId: t.sessionId, role: t.role };
  }

  // Drops tickets that can no longer be used (spent or expired) after an hour.
  sweep(now = Date.now()) {
    for (const [k, t] of this.tickets) {
      if (Math.max(t.usedAt, t.expiresAt) + 3600_000 < now) this.tickets.delete(k);
    }
  }
}

module.exports = { State, Session, ROLES, randomId, summarise };
