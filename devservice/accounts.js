'use strict';
// People as the service knows them: accounts with their bearer tokens and
// standing support PIN, support sessions (signed-in and anonymous) with the
// states a supporter moves them through, and the sign-in codes and login
// tokens that end in a bearer token.

const crypto = require('node:crypto');
const { randomId } = require('./state');

const REQUEST_TTL_MS = 15 * 60_000;
const PIN_TTL_MS = 24 * 3600_000;
const LOGIN_TTL_MS = 10 * 60_000;

function digits(n) {
  return String(crypto.randomInt(0, 10 ** n)).padStart(n, '0');
}

function iso(t) {
  return new Date(t).toISOString();
}

class Accounts {
  constructor({ state, baseURL }) {
    this.state = state; // the message queue's tokens (agent tokens go there)
    this.baseURL = baseURL;
    this.accounts = new Map(); // lower-case e-mail → account
    this.bearers = new Map(); // bearer token → {email} or {anon: session id}
    this.sessions = new Map(); // support session id → session
    this.codes = new Map(); // sign-in code → {email, used}
    this.secret = crypto.randomBytes(32);
    this.login = { email: 'person@pontis.test', error: '' }; // what the next /login does
  }

  account(email) {
    return typeof email === 'string' ? this.accounts.get(email.toLowerCase()) : undefined;
  }

  // Makes the account when it is new (other members update it) and a bearer
  // token for it (the given one or a random one).
  addAccount({ email, token, phone, online, plan, gas_balance: gas, ai_terms_version: terms }) {
    if (typeof email !== 'string' || !email.includes('@')) throw new Error('email required');
    let a = this.account(email);
    if (!a) {
      a = { email, phone: '', online: false, plan: 'free', gasBalance: 100, aiTermsVersion: '2025-01-01', pin: '', pinExpiresAt: 0 };
      this.accounts.set(email.toLowerCase(), a);
    }
    if (typeof phone === 'string') a.phone = phone;
    if (typeof online === 'boolean') a.online = online;
    if (typeof plan === 'string') a.plan = plan;
    if (typeof gas === 'number') a.gasBalance = gas;
    if (typeof terms === 'string') a.aiTermsVersion = terms;
    const bearer = typeof token === 'string' && token !== '' ? token : randomId();
    this.bearers.set(bearer, { email: a.email });
    return { email: a.email, token: bearer };
  }

  bearer(token) {
    return token ? this.bearers.get(token) : undefined;
  }

  summary(a) {
    return { email: a.email, plan: a.plan, gas_balance: a.gasBalance, ai_terms_version: a.aiTermsVersion };
  }

  standingPin(a, refresh) {
    if (refresh || !a.pin || a.pinExpiresAt <= Date.now()) {
      const taken = new Set([...this.accounts.values()].map((x) => x.pin));
      do a.pin = digits(6);
      while (taken.has(a.pin));
      a.pinExpiresAt = Date.now() + PIN_TTL_MS;
    }
    return { pin: a.pin, expires_at: iso(a.pinExpiresAt) };
  }

  // A support request to a person named by e-mail or phone. An address the
  // service has no account for gets an invitation; a phone number it does
  // not know, or neither, cannot be reached.
  createSupport({ kind, owner = '', operatorEmail = '', operatorPhone = '', problem = '', label = '' }) {
    const operator = (operatorEmail && this.account(operatorEmail)) || (operatorPhone && [...this.accounts.values()].find((a) => a.phone === operatorPhone));
    if (!operator && !operatorEmail.includes('@')) return { error: 'unknown_operator' };
    const now = Date.now();
    const s = {
      id: randomId(8),
      kind,
      owner,
      operatorEmail,
      operatorPhone,
      problem,
      label,
      state: 'opening',
      pin: kind === 'relay' ? digits(6) : '',
      token: kind === 'anon' ? randomId() : '',
      createdAt: now,
      expiresAt: now + REQUEST_TTL_MS,
      invited: !operator,
      operatorOnline: Boolean(operator?.online),
      agentToken: '',
      consent: null,
      viewerTickets: [],
      history: [{ state: 'opening', at: now }],
    };
    this.sessions.set(s.id, s);
    if (s.token) this.bearers.set(s.token, { anon: s.id });
    return { session: s };
  }

  // A supporter entered the standing PIN: a session that waits for the
  // account holder's consent.
  claimPin(pin) {
    const a = [...this.accounts.values()].find((x) => x.pin && x.pin === pin && x.pinExpiresAt > Date.now());
    if (!a) return undefined;
    const { session } = this.createSupport({ kind: 'relay', owner: a.email, operatorEmail: 'supporter@pontis.test' });
    session.pin = '';
    session.invited = false;
    this.setState(session, 'pending_consent');
    return session;
  }

  // The account's most recent support session.
  mine(email) {
    let latest;
    for (const s of this.sessions.values()) if (s.kind === 'relay' && s.owner === email && (!latest || s.createdAt >= latest.createdAt)) latest = s;
    return latest;
  }

  // Going live gives the session an agent token for the message queue.
  setState(s, state) {
    s.state = state;
    s.history.push({ state, at: Date.now() });
    if (state === 'active' && !s.agentToken) s.agentToken = this.state.addToken(randomId(), `agent ${s.id}`).token;
  }

  live(s) {
    return s.state === 'active' ? { agent_token: s.agentToken, mq_server: this.baseURL() } : { agent_token: '', mq_server: '' };
  }

  // Sign-in: a one-time code for the person /login signs in, traded for a
  // login token (a JWT), traded for a bearer token.
  newCode() {
    const code = randomId();
    this.codes.set(code, { email: this.login.email, used: false, expiresAt: Date.now() + LOGIN_TTL_MS });
    return code;
  }

  exchange(code) {
    const c = typeof code === 'string' ? this.codes.get(code) : undefined;
    if (!c || c.used || c.expiresAt <= Date.now()) return undefined;
    c.used = true;
    const b64 = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
    const unsigned = `${b64({ alg: 'HS256', typ: 'JWT' })}.${b64({ sub: c.email, exp: Math.floor((Date.now() + LOGIN_TTL_MS) / 1000) })}`;
    return `${unsigned}.${crypto.createHmac('sha256', this.secret).update(unsigned).digest('base64url')}`;
  }

  // The e-mail the login token was made for, or undefined.
  verifyJWT(jwt) {
    const parts = typeof jwt === 'string' ? jwt.split('.') : [];
    if (parts.length !== 3) return undefined;
    const want = crypto.createHmac('sha256', this.secret).update(`${parts[0]}.${parts[1]}`).digest();
    const got = Buffer.from(parts[2], 'base64url');
    if (got.length !== want.length || !crypto.timingSafeEqual(got, want)) return undefined;
    const claims = JSON.parse(Buffer.from(parts[1], 'base64url').toString());
    return claims.exp * 1000 > Date.now() ? claims.sub : undefined;
  }

  describe(s) {
    return {
      id: s.id,
      kind: s.kind,
      owner: s.owner,
      operator_email: s.operatorEmail,
      operator_phone: s.operatorPhone,
      problem: s.problem,
      label: s.label,
      state: s.state,
      pin: s.pin,
      token: s.token,
      invited: s.invited,
      operator_online: s.operatorOnline,
      agent_token: s.agentToken,
      consent: s.consent,
      viewer_tickets: s.viewerTickets,
      history: s.history.map((h) => ({ state: h.state, at: iso(h.at) })),
      created_at: iso(s.createdAt),
      expires_at: iso(s.expiresAt),
    };
  }
}

module.exports = { Accounts };
