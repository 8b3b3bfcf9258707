// The whole worker with its peer: Xvfb, the stand-in service, a worker process
// and the viewer page in Chromium. Prints one JSON line: whether frames came
// peer-to-peer, then over the relay once the viewer closed the channels.
// usage: node worker_smoke.mjs /path/to/pontis-remote   (inside a network namespace)
import { createRequire } from 'node:module';
import path from 'node:path';

const here = path.dirname(new URL(import.meta.url).pathname);
const require = createRequire(path.resolve(here, '../../devservice/package.json'));
const { startService, launchRtcBrowser } = require('./testkit.js');
const { startXvfb, startWorker } = require(path.resolve(here, '../integration/harness.js'));

const exe = process.argv[2];
const result = {};
const procs = [];
const until = async (fn, ms) => {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const v = await fn();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 100));
  }
  return false;
};

let browser;
let svc;
try {
  const xvfb = await startXvfb(1280, 720);
  procs.push(xvfb.child);
  const { display } = xvfb;

  svc = await startService();
  const { body: session } = await svc.api('POST', '/api/sessions', {
    exe, fps: 15, webrtc: true, ice: [{ URLs: ['stun:127.0.0.1:3478'] }],
  });
  const worker = startWorker(session.argv, display).child;
  procs.push(worker);

  browser = await launchRtcBrowser();
  const page = await browser.newPage();
  await page.goto(session.viewer_url);
  const stats = () => page.evaluate(() => ({ ...window.viewerStats, rtc: window.viewer.rtc.state }));

  result.p2p = Boolean(await until(async () => {
    const s = await stats();
    return s.path === 'webrtc' && s.drawn > 0 && s.rtc === 'connected';
  }, 30_000));
  const before = await stats();
  await page.evaluate(() => window.viewer.rtc.close());
  result.relayAfterClose = Boolean(await until(async () => {
    const s = await stats();
    return s.path === 'relay' && s.drawn > before.drawn;
  }, 15_000));
  result.stats = await stats();
  result.workerRunning = worker.exitCode === null;
} catch (e) {
  result.error = String(e && e.stack ? e.stack : e);
} finally {
  await browser?.close().catch(() => {});
  for (const p of procs.reverse()) p.kill('SIGTERM');
  await svc?.stop();
  process.stdout.write(JSON.stringify(result) + '\n');
  process.exit(0);
}
