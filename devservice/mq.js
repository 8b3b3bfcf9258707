'use strict';
// Root namespace "/": token authentication, consumer registration,
// subscriptions with "CONSUME-<producer>-<event>" delivery, and one-time
// session tickets.

const { randomId, ROLES } = require('./state');

function subscriptionRoom(producer, event) {
  return `sub\u0000${producer}\u0000${event}`;
}

// Callers that ask for an acknowledgement (socket.io-client's emitWithAck)
// get one; the agent never asks.
function ack(args, value) {
  const last = args[args.length - 1];
  if (typeof last === 'function') last(value);
}

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function attachMQ(io, state, log) {
  const nsp = io.of('/');

  nsp.on('connection', (socket) => {
    socket.data.consumers = new Set();
    socket.data.subscriptions = [];
    log(`mq: connected ${socket.id}`);

    const refuse = (args, code, message) => {
      socket.emit('ERROR', { code, message });
      ack(args, { ok: false, code, message });
    };
    const authed = (args) => {
      if (socket.data.token) return true;
      refuse(args, 401, 'not authenticated');
      return false;
    };

    socket.on('AUTHENTICATION', (req, ...rest) => {
      const token = isObject(req) ? req.token : undefined;
      const info = state.tokenInfo(token);
      if (!info) {
        const fail = token ? { code: 401, message: 'invalid token' } : { code: 400, message: 'token required' };
        log(`mq: ${socket.id} AUTH_FAIL ${fail.message}`);
        socket.emit('AUTH_FAIL', fail);
        ack(rest, { ok: false, ...fail });
        return;
      }
      socket.data.token = token;
      socket.data.tokenName = info.name;
      log(`mq: ${socket.id} AUTH_OK ${info.name || '(unnamed token)'}`);
      socket.emit('AUTH_OK', { client_id: socket.id });
      ack(rest, { ok: true });
    });

    socket.on('CONSUMER', (req, ...rest) => {
      if (!authed(rest)) return;
      if (!isObject(req) || typeof req.name !== 'string' || req.name === '') {
        refuse(rest, 400, 'consumer name required');
        return;
      }
      socket.data.consumers.add(req.name);
      log(`mq: ${socket.id} consumer ${req.name}`);
      ack(rest, { ok: true });
    });

    socket.on('SUBSCRIBE', (req, ...rest) => {
      if (!authed(rest)) return;
      if (!isObject(req) || typeof req.event !== 'string' || typeof req.producer !== 'string' || !req.event || !req.producer) {
        refuse(rest, 400, 'event and producer required');
        return;
      }
      if (typeof req.consumer !== 'string' || !socket.data.consumers.has(req.consumer)) {
        refuse(rest, 400, 'unknown consumer');
        return;
      }
      socket.data.subscriptions.push({ producer: req.producer, event: req.event, consumer: req.consumer });
      socket.join(subscriptionRoom(req.producer, req.event));
      log(`mq: ${socket.id} subscribed ${req.consumer} to ${req.producer}/${req.event}`);
      ack(rest, { ok: true });
    });

    socket.on('REMOTE_TICKET_REQUEST', (req, ...rest) => {
      if (!authed(rest)) return;
      if (!isObject(req) || typeof req.session_id !== 'string' || !req.session_id || !ROLES.has(req.role)) {
        refuse(rest, 400, 'session_id and role ("agent" or "viewer") required');
        return;
      }
      const t = state.mintTicket(req.session_id, req.role);
      state.session(req.session_id).record('service', 'REMOTE_TICKET', [
        { role: req.role, machine_id: req.machine_id ?? '' },
      ]);
      log(`mq: ${socket.id} ticket for ${req.role} of session ${req.session_id}`);
      socket.emit('REMOTE_TICKET', t);
      ack(rest, { ok: true });
    });

    socket.on('disconnect', (reason) => log(`mq: disconnected ${socket.id} (${reason})`));
  });

  // Delivers one message to every socket subscribed to producer/event.
  // Answers how many sockets it went to.
  async function publish({ producer, event, message = null, from, to, enc }) {
    const room = subscriptionRoom(producer, event);
    const sockets = await nsp.in(room).fetchSockets();
    const consumed = { event, message, from: from ?? producer };
    if (to) consumed.to = to;
    if (enc) consumed.enc = enc;
    consumed.msgId = randomId(8);
    nsp.to(room).emit(`CONSUME-${producer}-${event}`, consumed);
    log(`mq: published ${producer}/${event} to ${sockets.length} socket(s)`);
    return { delivered: sockets.length, msgId: consumed.msgId };
  }

  function subscriptions() {
    const out = [];
    for (const socket of nsp.sockets.values()) {
      for (const s of socket.data.subscriptions ?? []) out.push({ ...s, socket: socket.id });
    }
    return out;
  }

  // The tokens of the connections subscribed to producer/event.
  function subscribedTokens(producer, event) {
    const out = new Set();
    for (const socket of nsp.sockets.values()) {
      if ((socket.data.subscriptions ?? []).some((s) => s.producer === producer && s.event === event)) out.add(socket.data.token);
    }
    return out;
  }

  return { publish, subscriptions, subscribedTokens };
}

module.exports = { attachMQ };
