'use strict';
// Control calls for tests and the demo that reach into the service API's
// state: accounts and sign-in, devices, connect requests, support sessions,
// owner keys, and the request log and faults of the service API.

const { randomId } = require('./state');
const { realmToSlug } = require('./devices');
const { buildConnectRequest } = require('./connect');
const { HttpError } = require('./control');

function serviceControlRoutes({ state, mq, devices, accounts, signer, httpLog, faults, baseURL }) {
  function knownDevice(id) {
    const d = devices.find(id);
    if (!d) throw new HttpError(404, 'unknown device');
    return d;
  }

  function supportSession(id) {
    const s = accounts.sessions.get(decodeURIComponent(id));
    if (!s) throw new HttpError(404, 'unknown session');
    return s;
  }

  // Whether a presence connection of the device (its current token) is
  // subscribed to the connect requests of its realm.
  function presence(d) {
    const tokens = mq.subscribedTokens(`pontis-ctl-${realmToSlug(d.realm)}`, 'remote-desktop');
    return [...tokens].some((t) => devices.deviceOfToken(t) === d);
  }

  function listDevice(d) {
    const present = presence(d);
    return { ...devices.describe(d), presence: present, online: devices.online(d, present) };
  }

  async function connectRequest(body) {
    const d = knownDevice(body.machine_id);
    const sessionId = typeof body.session_id === 'string' && body.session_id ? body.session_id : randomId(8);
    if (state.sessions.get(sessionId)?.closed) throw new HttpError(409, 'session closed');
    const message = buildConnectRequest({ ...body, session_id: sessionId, target_id: body.target_id ?? d.recordId }, signer);
    devices.offerConnect(sessionId, d, message);
    const viewer = state.mintTicket(sessionId, 'viewer');
    const producer = `pontis-ctl-${realmToSlug(d.realm)}`;
    const published = await mq.publish({ producer, event: 'remote-desktop', message, to: d.recordId });
    return {
      session_id: sessionId,
      ...published,
      producer,
      message,
      viewer_ticket: viewer.ticket,
      viewer_url: `${baseURL()}/viewer?session=${encodeURIComponent(sessionId)}&ticket=${encodeURIComponent(viewer.ticket)}`,
    };
  }

  // A supporter's connect: the request goes out as with connectRequest, then
  // the answer waits for the device's decision (or wait_s). The viewer ticket
  // handed out is the one the device reported, as the supporter would get it.
  async function connectAndWait(machineId, { wait_s: waitS = 30, ...params }, res) {
    if (typeof waitS !== 'number' || !(waitS > 0 && waitS <= 300)) throw new Error('wait_s must be a number of seconds in (0, 300]');
    const sent = await connectRequest({ ...params, machine_id: machineId });
    const c = devices.connects.get(sent.session_id);
    let outcome = 'not_delivered';
    if (sent.delivered > 0) {
      const gone = new AbortController(); // the caller hung up
      res.once('close', () => gone.abort());
      outcome = await devices.awaitAnswer(c, waitS * 1000, gone.signal);
    }
    const ticket = outcome === 'accepted' ? c.viewerTicket : '';
    return {
      outcome,
      session_id: sent.session_id,
      delivered: sent.delivered,
      msgId: sent.msgId,
      accepted: c.accepted,
      viewer_ticket: ticket,
      viewer_url: ticket && `${baseURL()}/viewer?session=${encodeURIComponent(sent.session_id)}&ticket=${encodeURIComponent(ticket)}`,
      message: sent.message,
    };
  }

  const routes = [
    ['POST', /^\/api\/accounts$/, (body) => accounts.addAccount(body)],
    ['POST', /^\/api\/login$/, (body) => {
      if (body.email !== undefined) {
        if (typeof body.email !== 'string' || !body.email.includes('@')) throw new Error('email must be an e-mail address');
        accounts.login.email = body.email;
      }
      if (body.error !== undefined) accounts.login.error = String(body.error);
      return { ...accounts.login };
    }],

    ['GET', /^\/api\/devices$/, () => ({ devices: [...devices.byMachine.values()].map(listDevice) })],
    ['POST', /^\/api\/devices\/revoke$/, (body) => {
      const token = body.device_token ?? knownDevice(body.machine_id).token;
      const d = typeof token === 'string' && token ? devices.revoke(token) : undefined;
      if (!d) throw new HttpError(404, 'unknown device token');
      return { machine_id: d.machineId, device_token: token, revoked: true };
    }],

    ['POST', /^\/api\/connect-requests$/, connectRequest],
    ['POST', /^\/api\/devices\/([^/]+)\/connect$/, (body, m, query, res) => connectAndWait(decodeURIComponent(m[1]), body, res)],
    ['GET', /^\/api\/connect-sessions\/([^/]+)$/, (body, m) => {
      const c = devices.connects.get(decodeURIComponent(m[1]));
      if (!c) throw new HttpError(404, 'unknown session');
      return devices.describeConnect(c);
    }],
    ['GET', /^\/api\/owner-keys$/, () => ({ command_keys: signer.pinnedKeys() })],

    ['GET', /^\/api\/relay-sessions$/, () => ({ sessions: [...accounts.sessions.values()].map((s) => accounts.describe(s)) })],
    ['GET', /^\/api\/relay-sessions\/([^/]+)$/, (body, m) => accounts.describe(supportSession(m[1]))],
    ['POST', /^\/api\/relay-sessions\/([^/]+)\/state$/, (body, m) => {
      const s = supportSession(m[1]);
      if (typeof body.state !== 'string' || body.state === '') throw new Error('state required');
      accounts.setState(s, body.state);
      if (typeof body.operator_online === 'boolean') s.operatorOnline = body.operator_online;
      return accounts.describe(s);
    }],
    ['POST', /^\/api\/support-pin\/claim$/, (body) => {
      const s = accounts.claimPin(body.pin);
      if (!s) throw new HttpError(404, 'unknown pin');
      return accounts.describe(s);
    }],

    ['GET', /^\/api\/http-log$/, (body, m, query) => httpLog.list({
      since: Number(query.get('since') ?? 0) || 0,
      method: query.get('method') ?? undefined,
      path: query.get('path') ?? undefined,
    })],
    ['DELETE', /^\/api\/http-log$/, () => {
      httpLog.clear();
      return { ok: true };
    }],
    ['POST', /^\/api\/http-faults$/, (body) => {
      faults.add(body);
      return { ok: true };
    }],
    ['GET', /^\/api\/http-faults$/, () => ({ faults: faults.pending })],
    ['DELETE', /^\/api\/http-faults$/, () => {
      faults.clear();
      return { ok: true };
    }],
  ];
  routes.connectRequest = connectRequest;
  return routes;
}

module.exports = { serviceControlRoutes };
