'use strict';
// Devices as the service knows them: the identity handed out by provisioning
// (device token, realm, public id, record id), registration to an account,
// heartbeats, and the connect sessions offered to a device with the device's
// answers to them.

const crypto = require('node:crypto');
const { randomId } = require('./state');

// The agent's heartbeat comes once a minute; a device missing two of them is
// taken to be gone.
const SEEN_RECENTLY_MS = 150_000;

// Nine decimal digits, never starting with 0.
function randomPublicId() {
  return String(crypto.randomInt(100_000_000, 1_000_000_000));
}

// "apps:pontis:acme:eu" → "acme-eu", as the agent names the producer.
function realmToSlug(realm) {
  const prefix = 'apps:pontis:';
  const rest = realm.length > 11 && realm.startsWith(prefix) ? realm.slice(prefix.length) : realm;
  return rest.replaceAll(':', '-');
}

class Devices {
  constructor({ state, realm, baseURL }) {
    this.state = state; // the message queue's tokens
    this.realm = realm;
    this.baseURL = baseURL;
    this.byMachine = new Map(); // machine id → device
    this.tokens = new Map(); // device token (current or revoked) → machine id
    this.connects = new Map(); // session id → connect session
  }

  // By hardware id or by record id (hardware id + "~" + suffix).
  find(id) {
    if (typeof id !== 'string' || id === '') return undefined;
    const direct = this.byMachine.get(id);
    if (direct) return direct;
    for (const d of this.byMachine.values()) if (d.recordId === id) return d;
    return undefined;
  }

  create(machineId, label = '') {
    let publicId;
    do publicId = randomPublicId();
    while ([...this.byMachine.values()].some((d) => d.publicId === publicId));
    const d = {
      machineId,
      recordId: machineId,
      token: '',
      revokedTokens: new Set(),
      realm: this.realm,
      publicId,
      label,
      registered: false,
      owner: '',
      lastSeen: null,
      seenCount: 0,
      createdAt: Date.now(),
    };
    this.byMachine.set(machineId, d);
    return d;
  }

  // A fresh device token; the previous one stops working everywhere.
  issueToken(d) {
    if (d.token) this.revoke(d.token);
    d.token = randomId();
    this.tokens.set(d.token, d.machineId);
    this.state.addToken(d.token, `device ${d.machineId}`);
    return d.token;
  }

  revoke(token) {
    const machineId = this.tokens.get(token);
    if (machineId === undefined) return undefined;
    const d = this.byMachine.get(machineId);
    d.revokedTokens.add(token);
    this.state.removeToken(token);
    return d;
  }

  // The device the token currently belongs to, or undefined (unknown or revoked).
  deviceOfToken(token) {
    const d = typeof token === 'string' ? this.byMachine.get(this.tokens.get(token)) : undefined;
    return d && !d.revokedTokens.has(token) ? d : undefined;
  }

  // The device named in a path when the API key is its valid token.
  authorize(id, apiKey) {
    const d = this.deviceOfToken(apiKey);
    return d && (d.machineId === id || d.recordId === id) ? d : undefined;
  }

  identity(d, tokenStatus) {
    return { device_token: d.token, realm: d.realm, mq: this.baseURL(), public_id: d.publicId, device_id: d.recordId, token_status: tokenStatus };
  }

  // The provisioning handshake. A credential is handed out only to a caller
  // that proves the current one, asks for a new identity, or is new.
  provision({ machineId, deviceId, label, reprovision, token }) {
    let d = this.byMachine.get(machineId);
    if (token) {
      if (d && this.deviceOfToken(token) === d) {
        if (label) d.label = label;
        return this.identity(d, 'valid');
      }
      return { device_token: '', realm: '', mq: '', public_id: d?.publicId ?? '', device_id: '', token_status: 'invalid' };
    }
    if (d && !reprovision) {
      return { device_token: '', realm: '', mq: '', public_id: d.publicId, device_id: '', token_status: 'required' };
    }
    if (!d) d = this.create(machineId, label);
    else {
      // A new identity for a known computer: the old registration goes with the old token.
      d.registered = false;
      d.owner = '';
      if (label) d.label = label;
    }
    const suffixed = typeof deviceId === 'string' && deviceId.length > machineId.length + 1 && deviceId.startsWith(`${machineId}~`);
    d.recordId = suffixed ? deviceId : machineId;
    this.issueToken(d);
    return this.identity(d, 'issued');
  }

  seen(d) {
    d.lastSeen = Date.now();
    d.seenCount += 1;
  }

  // A connect request offered to a device; the device answers with accept,
  // reject and the viewer ticket, all kept for tests to read.
  offerConnect(sessionId, d, request) {
    const c = {
      sessionId,
      machineId: d?.machineId ?? '',
      targetId: request.target_id,
      request,
      createdAt: Date.now(),
      accepted: false,
      acceptedAt: null,
      agentToken: '',
      claimConfirmed: false,
      rejected: false,
      rejectedAt: null,
      viewerTicket: '',
      viewerTicketAt: null,
      viewerTicketValid: false,
      waiters: new Set(), // called after every answer of the device
    };
    this.connects.set(sessionId, c);
    return c;
  }

  // How the supporter learns the device's answer: "accepted" once the device
  // accepted and reported the viewer ticket, "rejected", or "timeout" when
  // neither came within ms (also when the signal aborts first).
  awaitAnswer(c, ms, signal) {
    return new Promise((resolve) => {
      const outcome = () => (c.rejected ? 'rejected' : c.accepted && c.viewerTicket ? 'accepted' : '');
      const finish = (result) => {
        clearTimeout(timer);
        c.waiters.delete(check);
        signal?.removeEventListener('abort', onAbort);
        resolve(result);
      };
      const check = () => outcome() && finish(outcome());
      const onAbort = () => finish('timeout');
      const timer = setTimeout(onAbort, ms);
      c.waiters.add(check);
      signal?.addEventListener('abort', onAbort);
      check();
    });
  }

  answered(c) {
    for (const waiter of [...c.waiters]) waiter();
  }

  // A connect session answered by this device, or undefined.
  connectFor(d, sessionId) {
    const c = this.connects.get(sessionId);
    return c && (c.machineId === d.machineId || c.targetId === d.recordId) ? c : undefined;
  }

  accept(c, claimConfirmed) {
    if (!c.accepted) {
      c.accepted = true;
      c.acceptedAt = Date.now();
      c.agentToken = this.state.addToken(randomId(), `agent ${c.sessionId}`).token;
    }
    c.claimConfirmed = c.claimConfirmed || claimConfirmed;
    this.answered(c);
    return c.agentToken;
  }

  reject(c) {
    c.rejected = true;
    c.rejectedAt = Date.now();
    this.answered(c);
  }

  // Whether the ticket is an unspent viewer ticket of the session (the
  // supporter would join with it).
  reportViewerTicket(c, ticket) {
    const t = this.state.tickets.get(ticket);
    c.viewerTicket = ticket;
    c.viewerTicketAt = Date.now();
    c.viewerTicketValid = Boolean(t && t.sessionId === c.sessionId && t.role === 'viewer' && !t.usedAt);
    this.answered(c);
  }

  // Registration to an account with the device token as proof of possession;
  // answers {device} or {error: code, status}. The device gets a new token.
  register({ recordId, label, token, email }) {
    const machineId = recordId.split('~')[0];
    let d = this.find(recordId) ?? this.byMachine.get(machineId);
    if (d && d.registered && d.owner !== email) return { status: 409, error: 'device_owned' };
    if (d && this.deviceOfToken(token) !== d) return { status: 403, error: 'device_proof_required' };
    if (!d) {
      d = this.create(machineId, label);
      d.recordId = recordId;
    }
    if (label) d.label = label;
    d.registered = true;
    d.owner = email;
    this.issueToken(d);
    const { token_status: _, ...answer } = this.identity(d, '');
    return { device: d, answer };
  }

  unregister(id, email) {
    const d = this.find(id);
    if (!d) return { status: 404, error: 'unknown_device' };
    if (d.registered && d.owner !== email) return { status: 403, error: 'not_owner' };
    d.registered = false;
    d.owner = '';
    return { device: d };
  }

  // presence: whether a message-queue connection holding the device's current
  // token is subscribed to its realm's connect requests.
  online(d, presence, now = Date.now()) {
    return presence || (d.lastSeen !== null && now - d.lastSeen < SEEN_RECENTLY_MS);
  }

  describe(d) {
    return {
      machine_id: d.machineId,
      record_id: d.recordId,
      token: d.token,
      revoked: d.revokedTokens.has(d.token),
      revoked_tokens: [...d.revokedTokens],
      realm: d.realm,
      producer: `pontis-ctl-${realmToSlug(d.realm)}`,
      public_id: d.publicId,
      label: d.label,
      registered: d.registered,
      owner: d.owner,
      last_seen: d.lastSeen && new Date(d.lastSeen).toISOString(),
      seen_count: d.seenCount,
    };
  }

  describeConnect(c) {
    const iso = (t) => t && new Date(t).toISOString();
    return {
      session_id: c.sessionId,
      machine_id: c.machineId,
      target_id: c.targetId,
      request: c.request,
      created_at: iso(c.createdAt),
      accepted: c.accepted,
      accepted_at: iso(c.acceptedAt),
      agent_token: c.agentToken,
      claim_confirmed: c.claimConfirmed,
      rejected: c.rejected,
      rejected_at: iso(c.rejectedAt),
      viewer_ticket: c.viewerTicket,
      viewer_ticket_at: iso(c.viewerTicketAt),
      viewer_ticket_valid: c.viewerTicketValid,
    };
  }
}

module.exports = { Devices, realmToSlug, randomPublicId, SEEN_RECENTLY_MS };
