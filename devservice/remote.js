'use strict';
// Namespace "/remote": a worker (role "agent") and the viewers of one session
// meet in one room after presenting one-time tickets; every event one side
// sends is relayed unchanged to the other side, binary attachments included.

function roleRoom(sessionId, role) {
  return `session\u0000${sessionId}\u0000${role}`;
}

const OTHER = { agent: 'viewer', viewer: 'agent' };

function attachRemote(io, state, log) {
  const nsp = io.of('/remote');

  function counts(sessionId) {
    const size = (role) => nsp.adapter.rooms.get(roleRoom(sessionId, role))?.size ?? 0;
    return { agents: size('agent'), viewers: size('viewer') };
  }

  // Viewer-only notice of who is in the session; the worker never gets it.
  function notifyViewers(sessionId, role, change) {
    nsp.to(roleRoom(sessionId, 'viewer')).emit('service.peer', { session_id: sessionId, role, change, ...counts(sessionId) });
  }

  nsp.on('connection', (socket) => {
    socket.on('auth', (req) => {
      if (socket.data.sessionId) {
        socket.emit('auth_error', { message: 'already authenticated' });
        return;
      }
      const ticket = req !== null && typeof req === 'object' ? req.ticket : undefined;
      const r = state.redeemTicket(ticket);
      if (r.error) {
        log(`remote: ${socket.id} auth_error ${r.error}`);
        socket.emit('auth_error', { message: r.error });
        return;
      }
      if (req.session_id && req.session_id !== r.sessionId) {
        log(`remote: ${socket.id} auth_error session mismatch`);
        socket.emit('auth_error', { message: 'ticket is for another session' });
        return;
      }
      const session = state.session(r.sessionId);
      if (session.closed) {
        socket.emit('auth_error', { message: 'session closed' });
        return;
      }
      socket.data.sessionId = r.sessionId;
      socket.data.role = r.role;
      socket.join(roleRoom(r.sessionId, r.role));
      session.record('server', 'join', [{ role: r.role, socket: socket.id }]);
      log(`remote: ${socket.id} joined session ${r.sessionId} as ${r.role}`);
      socket.emit('auth_ok', { session_id: r.sessionId, role: r.role });
      notifyViewers(r.sessionId, r.role, 'joined');
    });

    socket.onAny((event, ...args) => {
      const { sessionId, role } = socket.data;
      if (event === 'auth') return;
      if (!sessionId) {
        log(`remote: ${socket.id} sent ${event} before auth; dropped`);
        return;
      }
      if (typeof args[args.length - 1] === 'function') args.pop(); // no acks across the relay
      state.session(sessionId).record(role, event, args);
      socket.to(roleRoom(sessionId, OTHER[role])).emit(event, ...args);
    });

    socket.on('disconnect', (reason) => {
      const { sessionId, role } = socket.data;
      if (!sessionId) return;
      state.session(sessionId).record('server', 'leave', [{ role, socket: socket.id, reason }]);
      log(`remote: ${socket.id} left session ${sessionId} (${reason})`);
      notifyViewers(sessionId, role, 'left');
    });
  });

  // Sends an event into a session as the service would ("remote.control" and
  // the like), to the agent or to the viewers.
  function inject(sessionId, to, event, args) {
    const session = state.session(sessionId);
    session.record('service', event, args);
    const room = roleRoom(sessionId, to);
    const reached = nsp.adapter.rooms.get(room)?.size ?? 0;
    nsp.to(room).emit(event, ...args);
    return reached;
  }

  function close(sessionId) {
    const session = state.session(sessionId);
    session.closed = true;
    nsp.in(roleRoom(sessionId, 'agent')).disconnectSockets(true);
    nsp.in(roleRoom(sessionId, 'viewer')).disconnectSockets(true);
  }

  return { counts, inject, close };
}

module.exports = { attachRemote };
