'use strict';
// The worker streaming to the viewer page on loopback, with Xvfb at 1920×1080:
// frames per second reaching the viewer, capture-to-viewer latency, click-to-
// injection latency, and the worker's CPU and memory on a changing and on a
// static screen, with ffmpeg x11grab doing the same capture, scale and encode
// side by side for comparison.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const REPO = path.resolve(__dirname, '../..');
const BUILD = process.env.BENCH_BUILD || path.join(REPO, 'build-bench');
const BINARY = process.env.PONTIS_BINARY || path.join(BUILD, 'pontis-remote');
const FIXTURE = process.env.PONTIS_X_FIXTURE || path.join(BUILD, 'tests/integration/x_fixture');
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const WINDOW_S = Number(process.env.BENCH_WINDOW_S || 20);
const FPS = 15;
const WIDTH = 1280;

const { startService } = require(path.join(REPO, 'devservice/testkit'));
const { chromium } = require(path.join(REPO, 'devservice/node_modules/playwright-core'));
const { startXvfb, startFixture, startWorker, waitFor, stopChild } = require(path.join(REPO, 'tests/integration/harness'));

const TICK_MS = 1000 / 100; // USER_HZ
function cpuMs(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(f[11]) + Number(f[12])) * TICK_MS; // utime, stime
}
function memKiB(pid) {
  const s = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const get = (k) => Number((s.match(new RegExp(`^${k}:\\s+(\\d+)`, 'm')) || [])[1] || 0);
  return { rss: get('VmRSS'), hwm: get('VmHWM') };
}
function quantile(xs, q) {
  if (!xs.length) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Decodes the fixture's clock from every frame the page draws, right after drawing it.
function clockHook() {
  window.__latencies = [];
  const orig = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (...args) {
    const r = orig.apply(this, args);
    const c = this.canvas;
    if (c.id === 'screen' && c.width >= 640) {
      const drawnAt = performance.timeOrigin + performance.now();
      const scale = c.width / 1920;
      const row = this.getImageData(0, Math.floor(16 * scale), Math.ceil(44 * 32 * scale), 1).data;
      let v = 0;
      for (let i = 0; i < 44; i++) {
        const x = Math.floor((i * 32 + 16) * scale);
        const lum = row[x * 4] + row[x * 4 + 1] + row[x * 4 + 2];
        v = v * 2 + (lum > 384 ? 1 : 0);
      }
      const age = drawnAt - v;
      if (age >= 0 && age < 10_000) window.__latencies.push(age);
    }
    return r;
  };
}

// ffmpeg's CPU per frame for the same job, without its start-up: two runs, the difference.
function ffmpegCpu(display, frames) {
  const cmd =
    `TIMEFORMAT="%3U %3S"; time ffmpeg -hide_banner -nostdin -loglevel error -f x11grab -draw_mouse 0 ` +
    `-framerate ${FPS} -video_size 1920x1080 -i ${display}+0,0 -frames:v ${frames} ` +
    `-vf scale=${WIDTH}:-1:flags=bicubic:param0=0:param1=0.5 -pix_fmt yuvj420p -q:v 8 -f mjpeg -y /dev/null`;
  return new Promise((resolve, reject) => {
    const p = spawn('bash', ['-c', cmd], { stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    p.stderr.on('data', (d) => (err += d));
    p.on('exit', (code) => {
      const m = err.trim().split('\n').pop().match(/^([\d.]+) ([\d.]+)$/);
      if (code !== 0 || !m) return reject(new Error(`ffmpeg failed: ${err}`));
      resolve((Number(m[1]) + Number(m[2])) * 1000);
    });
  });
}

async function main() {
  const xvfb = await startXvfb(1920, 1080);
  const svc = await startService();
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox'] });
  let fixture = await startFixture(FIXTURE, xvfb.display, 'animate');
  const { body: session } = await svc.api('POST', '/api/sessions', { exe: BINARY, fps: FPS, max_width: WIDTH });
  const worker = startWorker(session.argv, xvfb.display);
  const pid = worker.child.pid;
  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  const out = {};
  try {
    await page.addInitScript(clockHook);
    await page.goto(session.viewer_url);
    await page.waitForFunction(() => window.viewerStats.drawn > 0, null, { timeout: 20_000 });
    await sleep(3000);

    // Changing screen: what the viewer gets, and the worker's memory meanwhile.
    const sent = async () => (await svc.api('GET', `/api/sessions/${session.session_id}`)).body.counts['agent frame'];
    const s0 = await sent();
    const v0 = await page.evaluate(() => ({ ...window.viewerStats, lat: window.__latencies.length }));
    const rss = [memKiB(pid).rss];
    const t0 = Date.now();
    while (Date.now() - t0 < WINDOW_S * 1000) {
      await sleep(1000);
      rss.push(memKiB(pid).rss);
    }
    const secs = (Date.now() - t0) / 1000;
    const s1 = await sent();
    const v1 = await page.evaluate(() => ({ ...window.viewerStats }));
    const lat = await page.evaluate((from) => window.__latencies.slice(from), v0.lat);
    const framesSent = s1.count - s0.count;

    // The same screen with ffmpeg doing the same capture, scale and encode beside the worker.
    const c0 = cpuMs(pid);
    const f0 = await sent();
    const ct0 = Date.now();
    const short = await ffmpegCpu(xvfb.display, 30);
    const long = await ffmpegCpu(xvfb.display, 30 + FPS * 12);
    const ffPerFrame = (long - short) / (FPS * 12);
    const c1 = cpuMs(pid);
    const f1 = await sent();
    const cpuSecs = (Date.now() - ct0) / 1000;
    out.animated = {
      seconds: secs,
      framesSent,
      fpsReceived: (v1.frames - v0.frames) / secs,
      fpsDrawn: (v1.drawn - v0.drawn) / secs,
      bytesPerFrame: (s1.bytes - s0.bytes) / Math.max(framesSent, 1),
      latencyMedianMs: quantile(lat, 0.5),
      latencyP95Ms: quantile(lat, 0.95),
      latencySamples: lat.length,
      workerCpuPercent: ((c1 - c0) / (cpuSecs * 1000)) * 100,
      workerCpuMsPerFrame: (c1 - c0) / Math.max(f1.count - f0.count, 1),
      ffmpegCpuMsPerFrame: ffPerFrame,
      rssFirstKiB: rss[0],
      rssLastKiB: rss[rss.length - 1],
      rssMaxKiB: Math.max(...rss),
      peakKiB: memKiB(pid).hwm,
    };

    // Static screen.
    await stopChild(fixture.child);
    fixture = await startFixture(FIXTURE, xvfb.display, 'plain');
    await sleep(3000);
    const sc0 = cpuMs(pid);
    const st0 = Date.now();
    await sleep(10_000);
    out.static = { workerCpuPercent: ((cpuMs(pid) - sc0) / (Date.now() - st0)) * 100, peakKiB: memKiB(pid).hwm };

    // Clicks: from the page's send to the press arriving at the X client.
    const from = fixture.lines.length;
    const sentAt = await page.evaluate(async () => {
      const at = [];
      for (let i = 0; i < 100; i++) {
        at.push(performance.timeOrigin + performance.now());
        window.viewer.sendMouse('click', { x: 100 + i, y: 200 }, 'left');
        await new Promise((r) => setTimeout(r, 40));
      }
      return at;
    });
    await waitFor(() => fixture.lines.slice(from).filter((l) => l.startsWith('button 1 ')).length >= 100, 10_000, 'clicks');
    const pressedAt = fixture.lines
      .slice(from)
      .filter((l) => l.startsWith('button 1 '))
      .map((l) => Number(l.split(' ')[4]));
    const clicks = pressedAt.map((t, i) => t - sentAt[i]);
    out.click = { medianMs: quantile(clicks, 0.5), p95Ms: quantile(clicks, 0.95), samples: clicks.length };

    // The same from a plain Socket.IO viewer, without the browser's own delay.
    const { body: t } = await svc.api('POST', '/api/tickets', { session_id: session.session_id, role: 'viewer' });
    const v = await svc.connect('/remote');
    v.emit('auth', { ticket: t.ticket, role: 'viewer', session_id: session.session_id });
    await sleep(500);
    const from2 = fixture.lines.length;
    const sent2 = [];
    for (let i = 0; i < 100; i++) {
      sent2.push(performance.timeOrigin + performance.now());
      v.emit('input.mouse', { session_id: session.session_id, x: 300 + i, y: 300, type: 'click', button: 'left' });
      await sleep(40);
    }
    await waitFor(() => fixture.lines.slice(from2).filter((l) => l.startsWith('button 1 ')).length >= 100, 10_000, 'clicks');
    const direct = fixture.lines
      .slice(from2)
      .filter((l) => l.startsWith('button 1 '))
      .map((l, i) => Number(l.split(' ')[4]) - sent2[i]);
    v.close();
    out.clickDirect = { medianMs: quantile(direct, 0.5), p95Ms: quantile(direct, 0.95), samples: direct.length };
  } finally {
    await page.close();
    await stopChild(worker.child);
    await browser.close();
    await svc.stop();
    await stopChild(fixture.child);
    await stopChild(xvfb.child);
  }
  return out;
}

function report(r) {
  const a = r.animated;
  const f1 = (v) => v.toFixed(1);
  const ratio = a.workerCpuMsPerFrame / a.ffmpegCpuMsPerFrame;
  const lines = [
    `worker streaming a changing 1920x1080 screen at ${FPS} fps, width ${WIDTH}, binary relay frames, ${f1(a.seconds)} s:`,
    `  frames per second at the viewer: ${f1(a.fpsReceived)} received, ${f1(a.fpsDrawn)} drawn (${a.framesSent} sent, ${Math.round(a.bytesPerFrame / 1024)} KiB each)`,
    `  capture-to-viewer latency: median ${f1(a.latencyMedianMs)} ms, p95 ${f1(a.latencyP95Ms)} ms (${a.latencySamples} frames)`,
    `  worker CPU: ${f1(a.workerCpuPercent)} % of one core, ${a.workerCpuMsPerFrame.toFixed(2)} ms per frame sent`,
    `  ffmpeg x11grab, same capture/scale/encode: ${a.ffmpegCpuMsPerFrame.toFixed(2)} ms per frame → ratio ${ratio.toFixed(2)} (goal ≤ 0.60: ${ratio <= 0.6 ? 'met' : 'MISSED'})`,
    `  worker memory: RSS ${Math.round(a.rssFirstKiB / 1024)} → ${Math.round(a.rssLastKiB / 1024)} MiB (max ${Math.round(a.rssMaxKiB / 1024)} MiB), peak ${Math.round(a.peakKiB / 1024)} MiB`,
    `static screen: worker CPU ${f1(r.static.workerCpuPercent)} % of one core (goal < 3 %: ${r.static.workerCpuPercent < 3 ? 'met' : 'MISSED'})`,
    `viewer click to injection: median ${r.click.medianMs.toFixed(2)} ms, p95 ${r.click.p95Ms.toFixed(2)} ms over ${r.click.samples} clicks from the page (goal median < 5 ms: ${r.click.medianMs < 5 ? 'met' : 'MISSED'})`,
    `  from a plain Socket.IO viewer (no browser): median ${r.clickDirect.medianMs.toFixed(2)} ms, p95 ${r.clickDirect.p95Ms.toFixed(2)} ms (goal: ${r.clickDirect.medianMs < 5 ? 'met' : 'MISSED'})`,
  ];
  console.log(lines.join('\n'));
}

main().then(
  (r) => {
    report(r);
    if (process.env.BENCH_JSON) fs.writeFileSync(process.env.BENCH_JSON, JSON.stringify(r, null, 2));
  },
  (e) => {
    console.error(e);
    process.exit(1);
  },
);
