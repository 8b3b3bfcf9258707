'use strict';
// `pontis-remote service` against the stand-in with Xvfb: from a supporter's
// owner-signed connect request to the first frame at a viewer (median of
// CONNECT_BENCH_ROUNDS, default 10; each session ended through the tray's
// end-request file before the next), and the service's memory and CPU while
// it idles with presence up (SERVICE_IDLE_S, default 30).

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const REPO = path.resolve(__dirname, '../..');
const BUILD = process.env.BENCH_BUILD || path.join(REPO, 'build-bench');
const BINARY = path.join(BUILD, 'pontis-remote');
const FIXTURE = path.join(BUILD, 'tests/integration/x_fixture');
const ROUNDS = Number(process.env.CONNECT_BENCH_ROUNDS || 10);
const IDLE_S = Number(process.env.SERVICE_IDLE_S || 30);

const { startService } = require(path.join(REPO, 'devservice/testkit'));
const { startXvfb, startFixture, waitFor, stopChild } = require(path.join(REPO, 'tests/integration/harness'));

const TICK_MS = 10; // USER_HZ 100
function cpuMs(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(f[11]) + Number(f[12])) * TICK_MS;
}
function rssKiB(pid) {
  const s = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number((s.match(/^VmRSS:\s+(\d+)/m) || [])[1] || 0);
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function firstFrame(svc, sessionId, ticket) {
  const socket = await svc.connect('/remote');
  try {
    return await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no frame within 20 s')), 20000);
      socket.on('frame', () => {
        clearTimeout(timer);
        resolve(Date.now());
      });
      socket.once('auth_ok', () => socket.emit('viewer.hello', { session_id: sessionId, binary: true }));
      socket.once('auth_error', (e) => reject(new Error(`viewer auth: ${JSON.stringify(e)}`)));
      socket.emit('auth', { ticket, role: 'viewer', session_id: sessionId });
    });
  } finally {
    socket.disconnect();
  }
}

async function main() {
  const xvfb = await startXvfb();
  const fixture = await startFixture(FIXTURE, xvfb.display, 'animate');
  const svc = await startService();
  const state = fs.mkdtempSync(path.join(os.tmpdir(), 'pontis-connect-bench-'));
  const keys = (await svc.api('GET', '/api/owner-keys')).body.command_keys;
  let overlay = `serverurl: ${svc.url}\nsecurity:\n  command_keys:\n`;
  for (const [id, key] of Object.entries(keys)) overlay += `    ${id}: "${key}"\n`;
  fs.writeFileSync(path.join(state, 'pontis-remote.yaml'), overlay, { mode: 0o600 });
  const service = spawn(BINARY, ['service'], {
    env: { ...process.env, DISPLAY: xvfb.display, PONTIS_REMOTE_STATE_DIR: state },
    stdio: 'ignore',
  });
  try {
    const device = await waitFor(async () => {
      const d = (await svc.api('GET', '/api/devices')).body.devices[0];
      return d && d.presence ? d : null;
    }, 30000, 'presence');

    // Idle first: presence up, no session.
    await sleep(2000);
    const cpu0 = cpuMs(service.pid);
    await sleep(IDLE_S * 1000);
    const idleCpuPct = ((cpuMs(service.pid) - cpu0) / (IDLE_S * 1000)) * 100;
    const idleRss = rssKiB(service.pid);

    const times = [];
    for (let i = 0; i < ROUNDS; i++) {
      const t0 = Date.now();
      const res = await svc.api('POST', `/api/devices/${device.record_id}/connect`, {
        owner: true,
        signed: true,
        alg: 'Ed25519',
        wait_s: 20,
      });
      if (res.body.outcome !== 'accepted') throw new Error(`connect ${i}: ${JSON.stringify(res.body)}`);
      const at = await firstFrame(svc, res.body.session_id, res.body.viewer_ticket);
      times.push(at - t0);
      fs.writeFileSync(path.join(state, 'session-end-request'), `${res.body.session_id}\n`);
      await waitFor(
        () => fs.readFileSync(path.join(state, 'session-state.json'), 'utf8').includes('"active":false'),
        15000,
        'the session to end',
      );
    }
    console.log(`service: connect request → first frame at the viewer, ${ROUNDS} rounds:`);
    console.log(`  median ${median(times)} ms, min ${Math.min(...times)} ms, max ${Math.max(...times)} ms`);
    console.log(`  all: ${times.join(' ')} ms`);
    console.log(`service idle with presence up (${IDLE_S} s): RSS ${(idleRss / 1024).toFixed(1)} MiB, CPU ${idleCpuPct.toFixed(3)} % of a core`);
  } finally {
    await stopChild(service);
    await svc.stop();
    await stopChild(fixture.child);
    await stopChild(xvfb.child);
    fs.rmSync(state, { recursive: true, force: true });
  }
}

main().then(
  () => process.exit(0),
  (e) => {
    console.error(`service bench: ${e.message}`);
    process.exit(1);
  },
);
