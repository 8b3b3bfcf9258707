'use strict';
// The root service reaching a person's graphical session: an Xvfb that belongs
// to an unprivileged user (with its own X authority) plays the person's
// desktop, a session file hands it to the service as the active session, and
// a scripted dialog on the search path plays the person answering.

const { before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const {
  BINARY, FIXTURE, CHROMIUM, startService, chromium, e2eTest, pixel, near, RED,
  waitFor, stopChild,
} = require('./harness');

const PERSON = 65534; // nobody
const { missing, test } = e2eTest({ needsRoot: true, programs: [['/usr/bin/xauth', 'xauth']] });

const asPerson = { uid: PERSON, gid: PERSON };

function privateDir(owner = 0, mode = 0o755) {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), 'pontis-session-'));
  fs.chmodSync(d, mode);
  fs.chownSync(d, owner, owner);
  return d;
}

// An Xvfb of the person's on the first free display number, with a cookie of its own.
async function startPersonsXvfb(dir) {
  const auth = path.join(dir, 'Xauthority');
  const cookie = crypto.randomBytes(16).toString('hex');
  for (let n = 150; n < 250; n++) {
    if (fs.existsSync(`/tmp/.X11-unix/X${n}`) || fs.existsSync(`/tmp/.X${n}-lock`)) continue;
    const display = `:${n}`;
    const add = spawnSync('xauth', ['-f', auth, 'add', display, 'MIT-MAGIC-COOKIE-1', cookie], asPerson);
    assert.equal(add.status, 0, `xauth: ${add.stderr}`);
    const child = spawn('Xvfb', [display, '-auth', auth, '-screen', '0', '1920x1080x24', '-noreset', '-nolisten', 'tcp'], {
      ...asPerson,
      stdio: 'ignore',
    });
    const up = await waitFor(
      () => child.exitCode !== null || fs.existsSync(`/tmp/.X11-unix/X${n}`),
      10_000,
      'Xvfb',
    ).catch(() => false);
    if (up && child.exitCode === null) return { child, display, auth };
    child.kill('SIGKILL');
  }
  throw new Error('no free X display');
}

// Processes whose command line holds every one of `words`.
function processesWith(...words) {
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const argv = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
      if (words.every((w) => argv.includes(w))) found.push(Number(pid));
    } catch {}
  }
  return found;
}

function uidOf(pid) {
  const line = fs.readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith('Uid:'));
  return line.split(/\s+/).slice(1, 5).map(Number);
}

let personDir, rootDir, xvfb, fixture, svc, service, browser;
before(async () => {
  if (missing) return;
  personDir = privateDir(PERSON, 0o700);
  rootDir = privateDir(0, 0o755);
  xvfb = await startPersonsXvfb(personDir);
  // The fixture draws as the person would, through the person's authority.
  const env = { ...process.env, XAUTHORITY: xvfb.auth };
  fixture = await startFixtureAs(FIXTURE, xvfb.display, env);
  svc = await startService(['--realm', 'apps:pontis:acme']);
  browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox'] });
});
after(async () => {
  await browser?.close().catch(() => {});
  await stopChild(service);
  await svc?.stop().catch(() => {});
  fixture?.child.kill('SIGTERM');
  xvfb?.child.kill('SIGTERM');
  for (const d of [personDir, rootDir]) if (d) fs.rmSync(d, { recursive: true, force: true });
});

function startFixtureAs(bin, display, env) {
  // As harness.startFixture, under the person's ids.
  const readline = require('node:readline');
  const child = spawn(bin, [], { env: { ...env, DISPLAY: display }, stdio: ['ignore', 'pipe', 'inherit'], ...asPerson });
  const lines = [];
  return new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).on('line', (l) => {
      lines.push(l);
      if (l === 'ready') resolve({ child, lines });
    });
    child.once('exit', (code) => reject(new Error(`fixture exited with ${code}`)));
  });
}

test('the root service asks the person, serves their screen as them, and a session switch ends it', async () => {
  const sessionFile = path.join(rootDir, 'session.json');
  const session = (id) =>
    fs.writeFileSync(sessionFile, JSON.stringify({ id, seat: 'seat0', uid: PERSON, type: 'x11', display: xvfb.display, xauthority: xvfb.auth }), {
      mode: 0o600,
    });
  session('c5');

  // The person's answer: who asked, on which display, and yes.
  const dialogs = path.join(rootDir, 'bin');
  fs.mkdirSync(dialogs, { mode: 0o755 });
  const asked = path.join(rootDir, 'asked');
  fs.writeFileSync(asked, '');
  fs.chmodSync(asked, 0o666);
  fs.writeFileSync(path.join(dialogs, 'zenity'), `#!/bin/sh\necho "$(id -u) $DISPLAY $XAUTHORITY" >> ${asked}\nexit 0\n`, { mode: 0o755 });

  const state = path.join(rootDir, 'state');
  fs.mkdirSync(state, { mode: 0o700 });
  // Owner-signed connects are served without a question (the keys of the stand-in's operator).
  const { body: keys } = await svc.api('GET', '/api/owner-keys');
  const keyLines = Object.entries(keys.command_keys).map(([id, k]) => `    ${id}: "${k}"\n`).join('');
  fs.writeFileSync(path.join(state, 'pontis-remote.yaml'), `serverurl: ${svc.url}\nsecurity:\n  command_keys:\n${keyLines}`, {
    mode: 0o600,
  });
  const env = { ...process.env, PATH: `${dialogs}:${process.env.PATH}`, PONTIS_REMOTE_STATE_DIR: state, PONTIS_REMOTE_TEST_SESSION_FILE: sessionFile };
  delete env.DISPLAY;
  delete env.XAUTHORITY;
  service = spawn(BINARY, ['service'], { env, stdio: 'ignore' });
  const log = () => fs.readFileSync(path.join(state, 'pontis-remote.log'), 'utf8');

  const device = await waitFor(
    async () => (await svc.api('GET', '/api/devices')).body.devices?.find((d) => d.presence),
    20_000,
    'presence',
  );
  // Not the owner's connect: the person is asked.
  const { body: conn } = await svc.api('POST', `/api/devices/${device.record_id}/connect`, { wait_s: 30 });
  assert.equal(conn.outcome, 'accepted', `${JSON.stringify(conn)}\n${log()}`);
  assert.equal(fs.readFileSync(asked, 'utf8'), `${PERSON} ${xvfb.display} ${xvfb.auth}\n`);

  const page = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
  await page.goto(conn.viewer_url);
  await page.waitForFunction(() => window.viewerStats.drawn > 0, null, { timeout: 20_000 });
  await waitFor(async () => near(await pixel(page, 0.5, 0.25), RED), 10_000, "the person's screen in the page");

  const workers = processesWith('remote-worker', '--session', conn.session_id);
  assert.equal(workers.length, 1, 'one worker');
  assert.deepEqual(uidOf(workers[0]), [PERSON, PERSON, PERSON, PERSON], 'the worker runs as the person');
  const workerEnv = fs.readFileSync(`/proc/${workers[0]}/environ`, 'utf8').split('\0');
  assert.ok(!workerEnv.some((kv) => kv.startsWith('PONTIS_REMOTE_STATE_DIR=')), "the service's environment stayed behind");
  assert.ok(workerEnv.includes(`DISPLAY=${xvfb.display}`));

  // Another session comes to the front: the worker goes, and no respawn reaches the new one.
  session('c6');
  await waitFor(() => processesWith('remote-worker', '--session', conn.session_id).length === 0, 10_000, 'the worker to end');
  await waitFor(() => log().includes('the graphical session changed; ending the session'), 5_000, 'the log line');
  await page.close();

  // Nobody logged in: nobody is asked, and the connect is refused.
  fs.writeFileSync(sessionFile, '{}', { mode: 0o600 });
  const { body: alone } = await svc.api('POST', `/api/devices/${device.record_id}/connect`, { wait_s: 30 });
  assert.equal(alone.outcome, 'rejected', JSON.stringify(alone));
  assert.equal(fs.readFileSync(asked, 'utf8').split('\n').length, 2, 'a dialog ran without a session');

  // A Wayland session: an owner's connect needs no question, but its worker cannot start there.
  fs.writeFileSync(sessionFile, JSON.stringify({ id: 'c7', uid: PERSON, type: 'wayland', display: xvfb.display }), { mode: 0o600 });
  const { body: owner } = await svc.api('POST', `/api/devices/${device.record_id}/connect`, {
    owner: true,
    signed: true,
    alg: 'Ed25519',
    wait_s: 30,
  });
  assert.notEqual(owner.outcome, 'not_delivered', JSON.stringify(owner));
  await waitFor(() => log().includes('is a Wayland session: remote support needs an X11 session'), 20_000, 'the Wayland refusal');
  assert.match(log(), /msg="remote-desktop: worker launch failed" err="the active session is a Wayland session/);
  assert.equal(processesWith('remote-worker', '--session', owner.session_id).length, 0);
});
