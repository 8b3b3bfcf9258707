'use strict';
// The receiving viewer of the relay benchmark: counts binary "frame" events
// and reports the rate from the first frame to the last.
// usage: node receiver.js URL SESSION VIEWER_TICKET FRAMES
const path = require('node:path');
const { io } = require(path.join(__dirname, '../../devservice/node_modules/socket.io-client'));

const [url, session, ticket, framesArg] = process.argv.slice(2);
const frames = Number(framesArg);
const socket = io(`${url}/remote`, { transports: ['websocket'], reconnection: false });
let count = 0;
let bytes = 0;
let t0 = 0n;
socket.on('connect', () => socket.emit('auth', { ticket, role: 'viewer', session_id: session }));
socket.on('auth_ok', () => console.log(JSON.stringify({ ready: true })));
socket.on('frame', (buf) => {
  if (count === 0) t0 = process.hrtime.bigint();
  count++;
  bytes += buf.length;
  if (count === frames) {
    const s = Number(process.hrtime.bigint() - t0) / 1e9;
    // The first frame starts the clock, so the rate counts the frames after it.
    const rate = (frames - 1) / s;
    socket.emit('bench.done', { session_id: session });
    console.log(JSON.stringify({ frames, seconds: s, fps: rate, mb_per_s: (rate * bytes) / frames / 1e6 }));
    setTimeout(() => process.exit(0), 200);
  }
});
setTimeout(() => {
  console.error(`receiver: only ${count} of ${frames} frames`);
  process.exit(1);
}, 120000).unref();
