'use strict';
// The product's main job as a supporter meets it: `pontis-remote service`
// with a fresh state directory keeps presence on the stand-in service; the
// supporter's device list in Debian's Chromium connects with an owner-signed
// request; the service serves the session in a worker child process that
// shows and controls a private Xvfb; the tray's end request ends it; new
// credentials on disk bring presence back.

const { before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {
  BINARY, FIXTURE, CHROMIUM, startService, chromium, e2eTest, pixel, near,
  RED, GREEN, startXvfb, startFixture, waitFor, stopChild,
} = require('./harness');

const { missing, test } = e2eTest();

const W = 1920;
const H = 1080;
const INACTIVE = '{"active":false,"label":"","session_id":""}';

// Direct children of pid whose command line holds every word.
function childrenRunning(pid, words) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const ppid = /^PPid:\s+(\d+)$/m.exec(fs.readFileSync(`/proc/${entry}/status`, 'utf8'))[1];
      const argv = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
      if (Number(ppid) === pid && words.every((w) => argv.includes(w))) found.push(Number(entry));
    } catch {
      // the process ended while we looked
    }
  }
  return found;
}

let svc, browser, xvfb, fixture, service, stateDir;
const file = (name) => path.join(stateDir, name);
const read = (name) => {
  try {
    return fs.readFileSync(file(name), 'utf8');
  } catch {
    return '';
  }
};
const device = async () => (await svc.api('GET', '/api/devices')).body.devices[0];

before(async () => {
  if (missing) return;
  xvfb = await startXvfb(W, H);
  fixture = await startFixture(FIXTURE, xvfb.display);
  svc = await startService(['--realm', 'apps:pontis:acme']);
  stateDir = fs.mkdtempSync(path.join(os.tmpdir(), 'pontis-service-'));
  const keys = (await svc.api('GET', '/api/owner-keys')).body.command_keys;
  const overlay = [`serverurl: ${svc.url}`, 'security:', '  command_keys:']
    .concat(Object.entries(keys).map(([id, key]) => `    ${id}: "${key}"`))
    .join('\n');
  fs.writeFileSync(file('pontis-remote.yaml'), `${overlay}\n`, { mode: 0o600 });
  service = spawn(BINARY, ['service'], {
    env: { ...process.env, PONTIS_REMOTE_STATE_DIR: stateDir, DISPLAY: xvfb.display },
    stdio: 'ignore',
  });
  browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox'] });
});
after(async () => {
  await browser?.close().catch(() => {});
  await stopChild(service);
  await svc?.stop().catch(() => {});
  fixture?.child.kill('SIGTERM');
  xvfb?.child.kill('SIGTERM');
  if (stateDir) fs.rmSync(stateDir, { recursive: true, force: true });
});

test('a supporter connects from the device list and sees and controls the screen through a worker child', async () => {
  await waitFor(async () => (await device())?.presence, 20_000, 'presence\n' + read('pontis-remote.log'));
  const page = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
  try {
    await page.goto(`${svc.url}/viewer/devices`);
    await page.getByRole('button', { name: 'Connect' }).click();
    await page.waitForURL(/\/viewer\?session=/, { timeout: 30_000 });
    const sessionId = new URL(page.url()).searchParams.get('session');

    await page.waitForFunction(() => window.viewerStats.drawn > 0, null, { timeout: 20_000 });
    assert.ok(near(await pixel(page, 0.5, 0.25), RED), `top of display 0: ${await pixel(page, 0.5, 0.25)}`);
    assert.ok(near(await pixel(page, 0.5, 0.75), GREEN), `bottom of display 0: ${await pixel(page, 0.5, 0.75)}`);
    assert.equal(
      read('session-state.json'),
      `{"active":true,"label":"Live — remote support in progress","session_id":"${sessionId}"}`,
    );
    const workers = childrenRunning(service.pid, ['remote-worker', sessionId]);
    assert.equal(workers.length, 1, 'one worker, a child of the service');
    assert.match(read('pontis-remote.log'), /msg="remote-desktop connect-request accepted for handling"/);

    // The click lands on the X display at the point under the pointer, with
    // the frame taller than the window.
    const box = await page.locator('#screen').boundingBox();
    const from = fixture.lines.length;
    await page.locator('#screen').click({ position: { x: box.width * 0.25, y: box.height * 0.5 } });
    const press = await waitFor(
      () => fixture.lines.slice(from).find((l) => l.startsWith('button 1 ')),
      5_000,
      'the click on the X display',
    );
    const [, , x, y] = press.split(' ').map(Number);
    assert.ok(Math.abs(x - W / 8) <= 3 && Math.abs(y - H / 2) <= 3, `click at ${x},${y}`);

    // The tray's end request ends the session and its worker.
    fs.writeFileSync(file('session-end-request'), `${sessionId}\n`, { mode: 0o600 });
    await waitFor(() => read('session-state.json') === INACTIVE, 10_000, 'the session state to read inactive');
    await waitFor(() => childrenRunning(service.pid, ['remote-worker', sessionId]).length === 0, 10_000, 'the worker to end');
    assert.equal(fs.existsSync(file('session-end-request')), false);
  } finally {
    await page.close();
  }

  // New credentials on disk: presence starts again with them, within seconds.
  const token = fs.readFileSync(file('pontis-remote.device-token'));
  const rewritten = Date.now();
  fs.writeFileSync(file('pontis-remote.device-token'), token, { mode: 0o600 });
  await waitFor(
    () => read('pontis-remote.log').includes('service: device credentials changed on disk; reloading'),
    10_000,
    'the credentials change to be noticed',
  );
  await waitFor(
    () => /msg="presence subscribed"/.test(read('pontis-remote.log').split('reloading').pop()),
    10_000,
    'presence to subscribe again\n' + read('pontis-remote.log'),
  );
  const seconds = (Date.now() - rewritten) / 1000;
  assert.ok(seconds <= 6, `presence came back ${seconds.toFixed(1)} s after the rewrite`);

  await stopChild(service);
  assert.equal(service.exitCode, 0);
});
