'use strict';
// The built agent as a real remote-worker child process against the stand-in
// service and a private Xvfb, with the viewer page in Debian's Chromium.

const { before, after } = require('node:test');
const assert = require('node:assert/strict');
const {
  BINARY, FIXTURE, CHROMIUM, startService, chromium, e2eTest, pixel, near,
  RED, GREEN, BLUE, YELLOW, startXvfb, startFixture, startWorker, waitFor,
} = require('./harness');

const { missing, test } = e2eTest();

const W = 1920;
const H = 1080;

let svc;
let browser;
let xvfb;
let fixture;
before(async () => {
  if (missing) return;
  xvfb = await startXvfb(W, H);
  fixture = await startFixture(FIXTURE, xvfb.display);
  svc = await startService();
  browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox'] });
});
after(async () => {
  // Every step runs even when an earlier one fails, so nothing is left behind.
  await browser?.close().catch(() => {});
  await svc?.stop().catch(() => {});
  fixture?.child.kill('SIGTERM');
  xvfb?.child.kill('SIGTERM');
});

async function newSession(extra = {}) {
  const { status, body } = await svc.api('POST', '/api/sessions', { exe: BINARY, fps: 15, ...extra });
  assert.equal(status, 200);
  return body;
}

test('viewer sees the screen, input reaches X, monitors switch, and leaving ends the session', async () => {
  const session = await newSession();
  const worker = startWorker(session.argv, xvfb.display);
  const page = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
  try {
    await page.goto(session.viewer_url);
    await page.waitForFunction(() => window.viewerStats.drawn > 0, null, {
      timeout: 20_000,
    });
    // Frames sent before the viewer's hello arrived are base64; after it, binary only.
    await page.waitForFunction(() => window.viewerStats.binaryFrames > 0, null, { timeout: 10_000 });
    const stats = await page.evaluate(() => window.viewerStats);
    assert.equal(stats.frameW, W / 2, 'the primary (left) monitor at full size');
    assert.ok(near(await pixel(page, 0.5, 0.25), RED), `top of display 0: ${await pixel(page, 0.5, 0.25)}`);
    assert.ok(near(await pixel(page, 0.5, 0.75), GREEN), `bottom of display 0: ${await pixel(page, 0.5, 0.75)}`);

    // Switching the monitor switches the picture.
    await page.selectOption('#monitor', '1');
    await waitFor(async () => near(await pixel(page, 0.5, 0.25), BLUE), 10_000, 'display 1 in the page');
    assert.ok(near(await pixel(page, 0.5, 0.75), YELLOW));

    // A narrower frame: the click is scaled back to display points and moved by the display's origin.
    await page.selectOption('#width', '800');
    await waitFor(() => page.evaluate(() => window.viewerStats.frameW === 800), 10_000, 'an 800-wide frame');
    const box = await page.locator('#screen').boundingBox();
    const before = fixture.lines.length;
    await page.mouse.click(box.x + box.width * 0.25, box.y + box.height * 0.5);
    const press = await waitFor(
      () => fixture.lines.slice(before).find((l) => l.startsWith('button 1 ')),
      5_000,
      'the click on the X display',
    );
    const [, , x, y] = press.split(' ').map(Number);
    assert.ok(Math.abs(x - (W / 2 + W / 8)) <= 3, `click x ${x}`);
    assert.ok(Math.abs(y - H / 2) <= 3, `click y ${y}`);

    // Typed keys reach the focused window as exactly those characters.
    await page.focus('#screen');
    const typedFrom = fixture.lines.length;
    await page.keyboard.type('Hi!x');
    const typed = await waitFor(
      () => {
        const t = fixture.lines
          .slice(typedFrom)
          .filter((l) => l.startsWith('key ') && l.split(' ')[1] !== '-')
          .map((l) => l.split(' ')[1])
          .join('');
        return t.length >= 4 && t;
      },
      5_000,
      'typed keys',
    );
    assert.equal(typed, 'Hi!x');

    assert.equal(await page.evaluate(() => window.viewerStats.base64Frames), stats.base64Frames);

    // Leaving ends the session about 10 s later, normally.
    const leftAt = Date.now();
    await page.click('#leave');
    const end = await worker.exited;
    const after = (end.at - leftAt) / 1000;
    assert.equal(end.code, 0, end.stderr);
    assert.ok(after >= 8 && after <= 17, `ended ${after.toFixed(1)} s after leaving`);
  } finally {
    worker.child.kill('SIGKILL');
    await page.close();
  }
});

test('base64 frames when the viewer does not ask for binary ones; a stop signal ends with 0', async () => {
  const session = await newSession();
  const worker = startWorker(session.argv, xvfb.display);
  const page = await browser.newPage();
  try {
    await page.goto(`${session.viewer_url}&binary=0`);
    await page.waitForFunction(() => window.viewerStats.drawn > 0, null, { timeout: 20_000 });
    const stats = await page.evaluate(() => window.viewerStats);
    assert.ok(stats.base64Frames > 0);
    assert.equal(stats.binaryFrames, 0);
    assert.ok(near(await pixel(page, 0.5, 0.25), RED));
    worker.child.kill('SIGTERM');
    const end = await worker.exited;
    assert.equal(end.code, 0, end.stderr);
  } finally {
    worker.child.kill('SIGKILL');
    await page.close();
  }
});

test('a bad ticket ends the worker with the rejection and status 1', async () => {
  const session = await newSession();
  const argv = session.argv.map((a, i) => (session.argv[i - 1] === '--ticket' ? 'not-a-ticket' : a));
  const worker = startWorker(argv, xvfb.display);
  const end = await worker.exited;
  assert.equal(end.code, 1);
  assert.equal(end.stderr, 'remote-worker: remote auth rejected: invalid ticket\n');
});

test('a command line without a ticket ends with status 2', async () => {
  const worker = startWorker([BINARY, 'remote-worker', '--mq', svc.url, '--session', 's'], xvfb.display);
  const end = await worker.exited;
  assert.equal(end.code, 2);
  assert.equal(end.stderr, 'remote-worker: --mq, --session and --ticket are required\n');
});
