// The viewer page in Debian's Chromium as the answering WebRTC peer, behind the
// stand-in service; this script plays the worker's side of the relay and
// speaks JSON lines with the peer driver (same protocol as aiortc_peer.py):
//   stdin:  {"event","arg"} to send as the worker | {"cmd": "input"|"close"|"freeze"|"status"|"relay-frame"|"quit"}
//   stdout: {"event","arg"} the viewer sent | {"type": "frame"|"track"|"status", …}
// Options: --early  hold the viewer's answer until its candidates are all out.
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import path from 'node:path';

const here = path.dirname(new URL(import.meta.url).pathname);
const devservice = path.resolve(here, '../../devservice');
const require = createRequire(path.join(devservice, 'package.json'));
const { startService, next, launchRtcBrowser } = require('./testkit.js');

const early = process.argv.includes('--early');
const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const log = (...a) => process.stderr.write(`[viewer-peer] ${a.join(' ')}\n`);

// Checks frames the way the peer driver builds them (see test_frame.hpp).
const pageProbe = () => {
  const table = new Uint32Array(256).map((_, i) => {
    let c = i;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc32 = (u8, start) => {
    let c = 0xffffffff;
    for (let i = start; i < u8.length; i++) c = table[(c ^ u8[i]) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  window.__checkFrame = (buf, p) => {
    const now = performance.timeOrigin + performance.now();
    const u8 = new Uint8Array(buf);
    if (u8.length < 20 || u8[0] !== 0x54 || u8[1] !== 0x01) return window.__rtcTest({ type: 'frame', path: p, seq: -1, ok: false, len: u8.length });
    const dv = new DataView(u8.buffer, u8.byteOffset, u8.byteLength);
    const sentMs = Number(dv.getBigUint64(8)) / 1e6;
    window.__rtcTest({ type: 'frame', path: p, seq: dv.getUint32(2), len: u8.length, ok: crc32(u8, 20) === dv.getUint32(16), latency_ms: now - sentMs });
  };
  const Orig = window.RTCPeerConnection;
  window.RTCPeerConnection = function (...args) {
    const pc = new Orig(...args);
    pc.addEventListener('datachannel', (e) => {
      if (e.channel.label === 'frames') e.channel.addEventListener('message', (ev) => ev.data instanceof ArrayBuffer && window.__checkFrame(ev.data, 'webrtc'));
    });
    pc.addEventListener('track', (e) => window.__rtcTest({ type: 'track', kind: e.track.kind, id: e.track.id, streams: e.streams.map((s) => s.id) }));
    return pc;
  };
  window.RTCPeerConnection.prototype = Orig.prototype;
};

const svc = await startService();
const { body: session } = await svc.api('POST', '/api/sessions', {});
const agent = await svc.connect('/remote');
agent.emit('auth', { ticket: session.agent_ticket, role: 'agent', session_id: session.session_id });
await next(agent, 'auth_ok', 10_000);

const browser = await launchRtcBrowser();
const page = await browser.newPage();
page.on('pageerror', (e) => log('page error:', e.message));
await page.exposeFunction('__rtcTest', (m) => out(m));
await page.addInitScript(pageProbe);

let answerHeld = null;
for (const ev of ['rtc.ready', 'rtc.answer', 'rtc.ice', 'input.mouse', 'input.keyboard', 'input.sas']) {
  agent.on(ev, async (arg) => {
    if (ev === 'rtc.answer' && early) {
      answerHeld = arg;
      const until = Date.now() + 5000;
      while (Date.now() < until && (await page.evaluate(() => window.viewer.rtc.pc?.iceGatheringState)) !== 'complete') {
        await new Promise((r) => setTimeout(r, 50));
      }
      await new Promise((r) => setTimeout(r, 200)); // the candidates' lines go out first
      out({ event: ev, arg: answerHeld });
      return;
    }
    if (ev === 'rtc.answer') log('answer', (/a=max-message-size:\d+/.exec(arg.sdp) || ['no max-message-size'])[0]);
    out({ event: ev, arg });
  });
}

await page.goto(session.viewer_url);
await page.waitForFunction(() => window.viewer && window.viewer.state.authed, null, { timeout: 15_000 });
await page.evaluate(() => window.viewer.socket.on('frame', (arg) => arg instanceof ArrayBuffer && window.__checkFrame(arg, 'relay')));

let frozen = [];
function descendants(pid) {
  const kids = new Map();
  for (const d of require('node:fs').readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!kids.has(ppid)) kids.set(ppid, []);
      kids.get(ppid).push(Number(d));
    } catch {}
  }
  const all = [];
  const todo = [pid];
  while (todo.length) for (const k of kids.get(todo.pop()) || []) all.push(k), todo.push(k);
  return all;
}

async function quit() {
  for (const pid of frozen) try { process.kill(pid, 'SIGKILL'); } catch {}
  if (!frozen.length) await browser.close().catch(() => {});
  agent.close();
  await svc.stop();
  process.exit(0);
}

const rl = createInterface({ input: process.stdin });
rl.on('close', quit);
for await (const line of rl) {
  const m = JSON.parse(line);
  if (m.event) {
    agent.emit(m.event, m.arg);
  } else if (m.cmd === 'input') {
    await page.evaluate((msgs) => {
      for (const msg of msgs) {
        const r = msg.mouse || {};
        const k = msg.key || {};
        if (msg.kind === 'mouse') window.viewer.sendMouse(r.type || 'move', { x: r.x || 0, y: r.y || 0 }, r.button);
        if (msg.kind === 'keyboard') window.viewer.sendKey(k.key, k.type, k.code);
        if (msg.kind === 'sas') document.getElementById('sas').click();
      }
    }, m.messages);
  } else if (m.cmd === 'close') {
    await page.evaluate(() => window.viewer.rtc.close());
  } else if (m.cmd === 'status') {
    out({ type: 'status', text: await page.evaluate(() => document.getElementById('status').textContent) });
  } else if (m.cmd === 'relay-frame') {
    agent.emit('frame', Buffer.from(m.b64, 'base64'));
  } else if (m.cmd === 'freeze') {
    const pid = browser.process().pid;
    frozen = [pid, ...descendants(pid)];
    for (const p of frozen) try { process.kill(p, 'SIGSTOP'); } catch {}
    log(`froze ${frozen.length} browser processes`);
  } else if (m.cmd === 'quit') {
    break;
  }
}
await quit();
