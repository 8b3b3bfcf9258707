// The whole worker on one Xvfb screen, watched by the viewer page in Chromium:
// frames per second and capture-to-viewer latency over the relay, then
// peer-to-peer, then over the relay again after the page closes its peer (so
// the peer-to-peer window sits between two relay windows of the same session),
// with the worker's CPU and memory.
// The screen shows the wall clock as blocks (clock_painter); the page reads them
// off every frame it draws.
// usage: node worker_bench.mjs PONTIS_BINARY CLOCK_PAINTER [seconds]   (inside a network namespace)
import { createRequire } from 'node:module';
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';

const here = path.dirname(new URL(import.meta.url).pathname);
const require = createRequire(path.resolve(here, '../../devservice/package.json'));
const { startService, launchRtcBrowser } = require('./testkit.js');
const { startXvfb, startWorker } = require(path.resolve(here, '../../tests/integration/harness.js'));

const [exe, painterExe, secondsArg] = process.argv.slice(2);
const seconds = Number(secondsArg || 10);
const procs = [];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (fn, ms) => {
  for (const end = Date.now() + ms; Date.now() < end; await sleep(100)) if (await fn()) return true;
  return false;
};

// Reads the clock blocks after every draw on the viewer's canvas.
const pageProbe = () => {
  window.__lat = [];
  const draw = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (...args) {
    draw.apply(this, args);
    if (this.canvas.id !== 'screen' || this.canvas.width < 1024) return;
    const px = this.getImageData(0, 0, 1024, 32).data;
    let ms = 0;
    for (let b = 0; b < 32; b++) ms = ms * 2 + (px[(16 * 1024 + b * 32 + 16) * 4] > 128 ? 1 : 0);
    const wall = Date.now();
    const now = wall % 2 ** 32;
    const st = window.viewerStats || {};
    // Arrival to draw: decoding and drawing in the page, the same work on both paths.
    window.__lat.push({ ms: (now - ms + 2 ** 32) % 2 ** 32, path: st.path || '', page: st.lastFrameAt ? wall - st.lastFrameAt : -1 });
  };
};

function cpuTicks(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(f[11]) + Number(f[12]); // utime + stime
}
function memKiB(pid, key) {
  const m = new RegExp(`${key}:\\s+(\\d+)`).exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : -1;
}

const result = {};
let browser;
let svc;
try {
  const xvfb = await startXvfb(1280, 720);
  procs.push(xvfb.child);
  const { display } = xvfb;
  procs.push(spawn(painterExe, [], { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' }));

  svc = await startService();
  const { body: session } = await svc.api('POST', '/api/sessions', {
    exe, fps: 30, max_width: 1280, webrtc: true, ice: [{ URLs: ['stun:127.0.0.1:3478'] }],
  });
  const worker = startWorker(session.argv, display).child;
  procs.push(worker);

  browser = await launchRtcBrowser();
  const page = await browser.newPage();
  await page.addInitScript(pageProbe);
  await page.goto(session.viewer_url + '&rtc=0');

  async function measure(path) {
    await sleep(2000); // settle: width ladder, quality, first frames
    await page.evaluate(() => (window.__lat = []));
    const s0 = await page.evaluate(() => ({ ...window.viewerStats }));
    const c0 = cpuTicks(worker.pid);
    const t0 = Date.now();
    await sleep(seconds * 1000);
    const span = (Date.now() - t0) / 1000;
    const c1 = cpuTicks(worker.pid);
    const s1 = await page.evaluate(() => ({ ...window.viewerStats }));
    const seen = (await page.evaluate(() => window.__lat)).filter((x) => x.path === path);
    const lat = seen.map((x) => x.ms).sort((a, b) => a - b);
    const inPage = seen.filter((x) => x.page >= 0).map((x) => x.page).sort((a, b) => a - b);
    const toArrival = seen.filter((x) => x.page >= 0).map((x) => x.ms - x.page).sort((a, b) => a - b);
    const pctOf = (xs, p) => (xs.length ? xs[Math.min(xs.length - 1, Math.floor(p * xs.length))] : -1);
    const pct = (p) => pctOf(lat, p);
    const frames = s1.frames - s0.frames;
    return {
      path: s1.path,
      seconds: span,
      receivedFps: frames / span,
      drawnFps: (s1.drawn - s0.drawn) / span,
      avgFrameKiB: frames ? (s1.bytes - s0.bytes) / frames / 1024 : 0,
      frameWidth: s1.frameW,
      latencyMedianMs: pct(0.5),
      latencyP95Ms: pct(0.95),
      arrivalMedianMs: pctOf(toArrival, 0.5), // capture to arrival in the page
      pageMedianMs: pctOf(inPage, 0.5), // arrival to drawn
      workerCpuPercent: ((c1 - c0) / 100 / span) * 100,
      workerRssMiB: memKiB(worker.pid, 'VmRSS') / 1024,
      workerPeakRssMiB: memKiB(worker.pid, 'VmHWM') / 1024,
      samples: lat, // for pooling across rounds
    };
  }

  if (!(await until(() => page.evaluate(() => window.viewerStats.drawn > 0), 30_000))) throw new Error('no relay frames');
  result.relay = await measure('relay');
  await page.evaluate(() => window.viewer.send('rtc.ready', { session_id: window.viewer.state.sessionId }));
  if (!(await until(() => page.evaluate(() => window.viewerStats.path === 'webrtc'), 30_000))) throw new Error('no peer-to-peer frames');
  result.webrtc = await measure('webrtc');
  await page.evaluate(() => window.viewer.rtc.close());
  if (!(await until(() => page.evaluate(() => window.viewerStats.path === 'relay'), 30_000))) throw new Error('no relay frames after the peer closed');
  result.relayAfter = await measure('relay');
} catch (e) {
  result.error = String(e && e.stack ? e.stack : e);
} finally {
  await browser?.close().catch(() => {});
  for (const p of procs.reverse()) p.kill('SIGTERM');
  await svc?.stop();
  process.stdout.write(JSON.stringify(result) + '\n');
  process.exit(0);
}
