'use strict';
// The supporter's side of a session: joins "/remote" with a viewer ticket,
// draws the worker's frames and sends mouse and keyboard input back.
//
// URL: /viewer?session=ID[&ticket=T][&binary=0][&cursor=1]
// Without a ticket (or after a reconnect, since tickets are one-time) the
// page mints one from this service's control API. Without a session there is
// nothing to join: the device list is where a session starts.
(function () {
  const params = new URLSearchParams(location.search);
  const sessionId = params.get('session') || '';
  let urlTicket = params.get('ticket') || '';
  if (!sessionId) {
    location.replace('/viewer/devices');
    return;
  }

  const $ = (id) => document.getElementById(id);
  const canvas = $('screen');
  const ctx2d = canvas.getContext('2d');
  const statusEl = $('status');
  const monitorSel = $('monitor');
  const widthSel = $('width');
  const binaryBox = $('binary');
  const cursorBox = $('cursor');

  if (params.get('binary') === '0') binaryBox.checked = false;
  if (params.get('cursor') === '1') cursorBox.checked = true;

  const stats = {
    path: 'relay', // "relay" or, later, "webrtc"
    frames: 0, // frames received
    drawn: 0,
    binaryFrames: 0,
    base64Frames: 0,
    superseded: 0, // replaced by a newer frame before it was decoded
    badFrames: 0,
    decodeErrors: 0,
    bytes: 0,
    lastFrameSeq: null, // sequence number of the last binary frame
    lastFrameAt: 0, // Date.now() of the last frame received
    monitor: 0, // display id of the last frame drawn
    frameW: 0,
    frameH: 0,
  };
  const state = {
    sessionId,
    connected: false,
    authed: false,
    authError: '',
    agentPresent: false,
    workerReady: false,
    execCaps: null,
    cursorEcho: false,
    lastSasError: '',
    left: false,
  };
  const received = []; // the last 100 non-frame events: {event, arg, at}

  function setStatus(text, isError = false) {
    statusEl.textContent = text;
    statusEl.classList.toggle('error', isError);
  }

  // ---- connection -------------------------------------------------------

  async function ticket() {
    if (urlTicket) {
      const t = urlTicket;
      urlTicket = '';
      return t;
    }
    const res = await fetch('/api/tickets', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ session_id: sessionId, role: 'viewer' }),
    });
    const body = await res.json();
    if (!res.ok) throw new Error(body.error || `ticket: HTTP ${res.status}`);
    return body.ticket;
  }

  const socket = io('/remote', { transports: ['websocket'] });

  socket.on('connect', async () => {
    state.connected = true;
    state.authed = false;
    try {
      socket.emit('auth', { ticket: await ticket(), role: 'viewer', session_id: sessionId });
      setStatus('authenticating…');
    } catch (e) {
      setStatus(`no ticket: ${e.message}`, true);
    }
  });
  socket.on('disconnect', (reason) => {
    state.connected = false;
    state.authed = false;
    setStatus(state.left ? 'left the session' : `disconnected (${reason})`, !state.left);
  });
  socket.on('auth_ok', () => {
    state.authed = true;
    state.authError = '';
    // The ticket is spent; a reload should mint a new one, not reuse it.
    if (params.has('ticket')) {
      params.delete('ticket');
      history.replaceState(null, '', `${location.pathname}?${params}`);
    }
    sendHello();
    rtc.start();
    refreshStatus();
  });
  socket.on('auth_error', (arg) => {
    state.authError = (arg && arg.message) || 'rejected';
    setStatus(`auth failed: ${state.authError}`, true);
    socket.disconnect();
  });

  function send(event, record) {
    if (!state.authed) return false;
    socket.emit(event, record);
    return true;
  }

  function sendHello() {
    send('viewer.hello', { session_id: sessionId, cursor_echo: cursorBox.checked, binary_frames: binaryBox.checked });
  }
  setInterval(() => send('viewer.ping', { session_id: sessionId }), 20_000);

  function leave() {
    if (state.left) return;
    state.left = true;
    send('viewer.bye', { session_id: sessionId });
    setTimeout(() => socket.disconnect(), 100);
  }
  addEventListener('pagehide', () => rtc.close());
  addEventListener('pagehide', leave);
  addEventListener('beforeunload', leave);
  $('leave').addEventListener('click', leave);

  // ---- events from the worker -------------------------------------------

  socket.onAny((event, arg) => {
    if (event === 'frame') return;
    received.push({ event, arg, at: Date.now() });
    if (received.length > 100) received.shift();
  });
  socket.on('worker.ready', () => (state.workerReady = true));
  socket.on('exec.caps', (caps) => (state.execCaps = caps));
  socket.on('cursor.echo', (arg) => (state.cursorEcho = Boolean(arg && arg.enabled)));
  socket.on('sas_error', (arg) => (state.lastSasError = (arg && arg.message) || ''));
  socket.on('service.peer', (arg) => {
    if (arg) state.agentPresent = arg.agents > 0;
    refreshStatus();
  });

  // ---- frames -------------------------------------------------------------

  // Binary frame: 0x54 0x01, sequence (u32 big-endian), display id, 0, JPEG.
  function handleBinaryFrame(bytes, path) {
    stats.frames++;
    stats.binaryFrames++;
    stats.bytes += bytes.byteLength;
    stats.lastFrameAt = Date.now();
    if (stats.path !== path) {
      stats.path = path;
      refreshStatus();
    }
    if (bytes.byteLength < 8 || bytes[0] !== 0x54 || bytes[1] !== 0x01) {
      stats.badFrames++;
      return;
    }
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    stats.lastFrameSeq = view.getUint32(2);
    queueJPEG(bytes.subarray(8), bytes[6]);
  }

  function handleBase64Frame(rec) {
    stats.frames++;
    stats.base64Frames++;
    stats.lastFrameAt = Date.now();
    stats.path = 'relay';
    let bytes;
    try {
      const bin = atob(rec.frame);
      bytes = new Uint8Array(bin.length);
      for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    } catch {
      stats.badFrames++;
      return;
    }
    stats.bytes += bytes.byteLength;
    queueJPEG(bytes, Number(rec.monitor) || 0);
  }

  socket.on('frame', (arg) => {
    if (arg instanceof ArrayBuffer) handleBinaryFrame(new Uint8Array(arg), 'relay');
    else if (ArrayBuffer.isView(arg)) handleBinaryFrame(new Uint8Array(arg.buffer, arg.byteOffset, arg.byteLength), 'relay');
    else if (arg && typeof arg.frame === 'string') handleBase64Frame(arg);
    else stats.badFrames++;
  });

  // Only the newest frame is decoded; frames that arrive while one is being
  // decoded replace each other.
  let pending = null;
  let decoding = false;
  function queueJPEG(jpeg, monitor) {
    if (pending) stats.superseded++;
    pending = { jpeg, monitor };
    if (!decoding) pump();
  }
  async function pump() {
    decoding = true;
    while (pending) {
      const { jpeg, monitor } = pending;
      pending = null;
      try {
        const bmp = await createImageBitmap(new Blob([jpeg], { type: 'image/jpeg' }));
        if (canvas.width !== bmp.width || canvas.height !== bmp.height) {
          canvas.width = bmp.width;
          canvas.height = bmp.height;
        }
        ctx2d.drawImage(bmp, 0, 0);
        bmp.close();
        stats.drawn++;
        stats.frameW = canvas.width;
        stats.frameH = canvas.height;
        stats.monitor = monitor;
        noteMonitor(monitor);
        if (stats.drawn === 1) refreshStatus();
      } catch {
        stats.decodeErrors++;
      }
    }
    decoding = false;
  }

  // ---- WebRTC path ----------------------------------------------------------
  // The worker offers; the page answers with its own RTCPeerConnection. Frames
  // come on "frames" (unordered, no retransmissions), input goes on "input"
  // while that is open and over the relay otherwise. URL: &rtc=0 stays on the relay.
  const rtc = {
    state: 'off', // off, offered, connected, closed, failed
    pc: null,
    input: null,
    channels: [],
    early: [], // candidates that arrived before the offer was applied
    remoteSet: false,
    start() {
      if (params.get('rtc') === '0' || typeof RTCPeerConnection !== 'function' || rtc.pc) return;
      send('rtc.ready', { session_id: sessionId });
    },
    async onOffer(arg) {
      if (!arg || typeof arg.sdp !== 'string' || rtc.pc) return;
      const pc = new RTCPeerConnection({ iceServers: [] });
      rtc.pc = pc;
      rtc.state = 'offered';
      pc.onicecandidate = (e) => {
        if (e.candidate) send('rtc.ice', { session_id: sessionId, candidate: JSON.stringify(e.candidate.toJSON()) });
      };
      pc.onconnectionstatechange = () => {
        if (pc.connectionState === 'failed' || pc.connectionState === 'closed') rtc.closed(pc.connectionState);
      };
      pc.ondatachannel = (e) => {
        const ch = e.channel;
        rtc.channels.push(ch);
        if (ch.label === 'frames') {
          ch.binaryType = 'arraybuffer';
          ch.onopen = () => ((rtc.state = 'connected'), refreshStatus());
          if (ch.readyState === 'open') ch.onopen();
          ch.onmessage = (ev) => {
            if (ev.data instanceof ArrayBuffer) handleBinaryFrame(new Uint8Array(ev.data), 'webrtc');
            else stats.badFrames++;
          };
          ch.onclose = () => rtc.closed('closed');
        } else if (ch.label === 'input') {
          rtc.input = ch;
          ch.onclose = () => (rtc.input = null);
        }
      };
      try {
        await pc.setRemoteDescription({ type: 'offer', sdp: arg.sdp });
        rtc.remoteSet = true;
        for (const c of rtc.early.splice(0)) await pc.addIceCandidate(c).catch(() => {});
        await pc.setLocalDescription(await pc.createAnswer());
        send('rtc.answer', { session_id: sessionId, sdp: pc.localDescription.sdp });
      } catch (e) {
        rtc.closed('failed');
      }
    },
    onIce(arg) {
      let c;
      try {
        c = JSON.parse(arg && arg.candidate);
      } catch {
        return;
      }
      if (!c || !c.candidate) return;
      if (!rtc.remoteSet) rtc.early.push(c);
      else rtc.pc.addIceCandidate(c).catch(() => {});
    },
    closed(why) {
      if (rtc.state === 'closed' || rtc.state === 'failed') return;
      rtc.state = why === 'failed' ? 'failed' : 'closed';
      rtc.input = null;
      refreshStatus();
    },
    // Closing the channels first tells the worker at once; a bare pc.close() is
    // only noticed when the worker finds the peer silent.
    close() {
      const pc = rtc.pc;
      if (!pc || rtc.state === 'closed') return;
      rtc.closed('closed');
      for (const ch of rtc.channels) if (ch.readyState === 'open') ch.close();
      setTimeout(() => pc.close(), 100);
    },
    // Returns true when the input went over the data channel.
    sendInput(kind, record) {
      const ch = rtc.input;
      if (!ch || ch.readyState !== 'open') return false;
      const msg = { kind };
      if (kind === 'mouse') msg.mouse = record;
      if (kind === 'keyboard') msg.key = record;
      try {
        ch.send(JSON.stringify(msg));
        return true;
      } catch {
        return false;
      }
    },
  };
  socket.on('rtc.offer', (arg) => rtc.onOffer(arg));
  socket.on('rtc.ice', (arg) => rtc.onIce(arg));

  // ---- displays and width ---------------------------------------------------

  function setMonitors(list) {
    const current = monitorSel.value;
    monitorSel.textContent = '';
    for (const d of list) {
      const opt = document.createElement('option');
      opt.value = String(d.id);
      opt.textContent = d.label || `Display ${d.id + 1}`;
      monitorSel.appendChild(opt);
    }
    if ([...monitorSel.options].some((o) => o.value === current)) monitorSel.value = current;
  }
  setMonitors([0, 1, 2].map((id) => ({ id })));

  // A frame from a display the list lacks adds it.
  function noteMonitor(id) {
    if (![...monitorSel.options].some((o) => o.value === String(id))) {
      setMonitors([...[...monitorSel.options].map((o) => ({ id: Number(o.value), label: o.textContent })), { id }].sort((a, b) => a.id - b.id));
    }
    if (document.activeElement !== monitorSel) monitorSel.value = String(id);
  }

  monitorSel.addEventListener('change', () => {
    send('remote.setmonitor', { session_id: sessionId, monitor: Number(monitorSel.value) });
  });
  widthSel.addEventListener('change', () => {
    const auto = widthSel.value === 'auto';
    send('remote.setmaxwidth', { session_id: sessionId, max_width: auto ? 0 : Number(widthSel.value), auto });
  });
  binaryBox.addEventListener('change', sendHello);
  cursorBox.addEventListener('change', sendHello);
  $('sas').addEventListener('click', () => {
    if (!rtc.sendInput('sas', {})) send('input.sas', { session_id: sessionId });
  });

  // ---- mouse ------------------------------------------------------------------

  const BUTTONS = ['left', 'middle', 'right'];

  function framePoint(e) {
    const r = canvas.getBoundingClientRect();
    const clamp = (v, max) => Math.min(Math.max(Math.round(v), 0), Math.max(max - 1, 0));
    return {
      x: clamp(((e.clientX - r.left) * canvas.width) / r.width, canvas.width),
      y: clamp(((e.clientY - r.top) * canvas.height) / r.height, canvas.height),
    };
  }

  function mouseRecord(type, p, button, delta) {
    const rec = { session_id: sessionId, x: p.x, y: p.y };
    if (button) rec.button = button;
    rec.type = type;
    if (delta) rec.delta = delta;
    if (stats.monitor) rec.monitor = stats.monitor;
    if (stats.frameW) rec.frame_w = stats.frameW;
    return rec;
  }

  function sendMouse(type, p, button, delta) {
    const rec = mouseRecord(type, p, button, delta);
    if (!rtc.sendInput('mouse', rec)) send('input.mouse', rec);
  }

  // Moves go out at most every 20 ms, the newest one winning.
  let moveTimer = null;
  let pendingMove = null;
  function flushMove() {
    if (pendingMove) sendMouse('move', pendingMove);
    pendingMove = null;
  }
  canvas.addEventListener('mousemove', (e) => {
    const p = framePoint(e);
    if (press && !press.sent && Math.hypot(p.x - press.p.x, p.y - press.p.y) > 3) sendDown();
    pendingMove = p;
    if (!moveTimer) {
      flushMove();
      moveTimer = setInterval(() => {
        if (!pendingMove) {
          clearInterval(moveTimer);
          moveTimer = null;
        }
        flushMove();
      }, 20);
    }
  });

  // A press released in place within 250 ms goes out as one "click"; a drag
  // or a long press goes out as "down" … "up".
  let press = null;
  function sendDown() {
    clearTimeout(press.timer);
    press.sent = true;
    flushMove();
    sendMouse('down', press.p, press.button);
  }
  canvas.addEventListener('mousedown', (e) => {
    // The point first, and no scrolling on focus: a canvas taller than the
    // window would move under the pointer before the point is read.
    const p = framePoint(e);
    canvas.focus({ preventScroll: true });
    e.preventDefault();
    if (press && !press.sent) sendDown();
    press = { p, button: BUTTONS[e.button] || 'left', sent: false };
    press.timer = setTimeout(() => press && !press.sent && sendDown(), 250);
  });
  canvas.addEventListener('mouseup', (e) => {
    const button = BUTTONS[e.button] || 'left';
    flushMove();
    if (press && !press.sent && press.button === button) {
      clearTimeout(press.timer);
      sendMouse('click', press.p, button);
    } else {
      sendMouse('up', framePoint(e), button);
    }
    press = null;
  });
  canvas.addEventListener('contextmenu', (e) => e.preventDefault());

  // Wheel: whole lines, positive = up (content moves down).
  let wheelPx = 0;
  canvas.addEventListener(
    'wheel',
    (e) => {
      e.preventDefault();
      const px = e.deltaMode === 1 ? e.deltaY * 100 : e.deltaMode === 2 ? e.deltaY * 1000 : e.deltaY;
      wheelPx += px;
      const lines = Math.trunc(wheelPx / 100);
      if (lines === 0) return;
      wheelPx -= lines * 100;
      sendMouse('scroll', framePoint(e), '', -lines);
    },
    { passive: false },
  );

  // ---- keyboard ------------------------------------------------------------------

  const held = new Map(); // KeyboardEvent.code → name sent with "down"

  function sendKey(key, type, code) {
    const rec = { session_id: sessionId, key, type };
    if (code) rec.code = code;
    if (!rtc.sendInput('keyboard', rec)) send('input.keyboard', rec);
  }
  canvas.addEventListener('keydown', (e) => {
    const name = held.get(e.code) || pontisKeys.keyName(e.key);
    if (!name) return;
    e.preventDefault();
    held.set(e.code, name);
    sendKey(name, 'down', e.code);
  });
  canvas.addEventListener('keyup', (e) => {
    // The same name as the "down", even if Shift was let go in between.
    const name = held.get(e.code) || pontisKeys.keyName(e.key);
    held.delete(e.code);
    if (!name) return;
    e.preventDefault();
    sendKey(name, 'up', e.code);
  });
  // Keys still held when focus leaves would stay down on the remote side.
  canvas.addEventListener('blur', () => {
    for (const [code, name] of held) sendKey(name, 'up', code);
    held.clear();
  });

  // ---- status line ---------------------------------------------------------------

  let fps = 0;
  let lastFrames = 0;
  let lastTick = performance.now();
  function refreshStatus() {
    if (!state.authed) return;
    const parts = [`path: ${stats.path}`, `rtc: ${rtc.state}`, state.agentPresent || stats.frames ? 'worker connected' : 'waiting for worker'];
    if (stats.frames) parts.push(`${fps.toFixed(1)} fps`, `${stats.frameW}×${stats.frameH}`, `display ${stats.monitor}`, stats.binaryFrames ? 'binary' : 'base64');
    if (state.lastSasError) parts.push(`SAS: ${state.lastSasError}`);
    setStatus(parts.join(' · '));
  }
  setInterval(() => {
    const now = performance.now();
    fps = ((stats.frames - lastFrames) * 1000) / (now - lastTick);
    lastFrames = stats.frames;
    lastTick = now;
    refreshStatus();
  }, 500);

  // For tests and the console.
  window.viewerStats = stats;
  window.viewer = { socket, state, stats, received, send, sendMouse, sendKey, setMonitors, rtc };
})();
