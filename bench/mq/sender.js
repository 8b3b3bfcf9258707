'use strict';
// Node's own socket.io-client as the sender, for comparison with mq_relay_bench.
// usage: node sender.js URL SESSION AGENT_TICKET FRAMES BYTES
const path = require('node:path');
const { io } = require(path.join(__dirname, '../../devservice/node_modules/socket.io-client'));

const [url, session, ticket, framesArg, bytesArg] = process.argv.slice(2);
const frames = Number(framesArg);
const bytes = Number(bytesArg);
const socket = io(`${url}/remote`, { transports: ['websocket'], reconnection: false });
socket.on('auth_error', (e) => {
  console.error('auth_error', e);
  process.exit(1);
});
socket.on('connect', () => socket.emit('auth', { ticket, role: 'agent', session_id: session }));
socket.on('auth_ok', () => {
  const jpeg = Buffer.alloc(bytes - 8, 0x5a);
  const cpu0 = process.cpuUsage();
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < frames; i++) {
    const header = Buffer.from([0x54, 0x01, (i >>> 24) & 255, (i >>> 16) & 255, (i >>> 8) & 255, i & 255, 0, 0]);
    socket.emit('frame', Buffer.concat([header, jpeg]));
  }
  const sendS = Number(process.hrtime.bigint() - t0) / 1e9;
  const cpu = process.cpuUsage(cpu0);
  const timer = setTimeout(() => finish(false), 60000);
  socket.on('bench.done', () => {
    clearTimeout(timer);
    finish(true);
  });
  function finish(confirmed) {
    const cpuNow = process.cpuUsage(cpu0);
    console.log(JSON.stringify({ sender: 'socket.io-client', frames, send_seconds: sendS,
      cpu_us_per_frame: (cpuNow.user + cpuNow.system) / frames, queued_cpu_us_per_frame: (cpu.user + cpu.system) / frames, confirmed }));
    socket.close();
    process.exit(confirmed ? 0 : 1);
  }
});
