'use strict';
// The console host (the built binary's host role) against the stand-in
// service, with the supporter's pages in Debian's Chromium: a support request
// accepted on the support page and served in the host process, a session
// claimed with the person's standing PIN after a (scripted) yes, and sign-in
// through the stand-in's login page back to the loopback callback.

const { before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const {
  BINARY, FIXTURE, CHROMIUM, startService, chromium, e2eTest,
  startXvfb, startFixture, waitFor, stopChild,
} = require('./harness');

const { missing, test } = e2eTest();

let svc;
let browser;
let xvfb;
let fixture;
before(async () => {
  if (missing) return;
  xvfb = await startXvfb(1280, 800);
  fixture = await startFixture(FIXTURE, xvfb.display);
  svc = await startService();
  browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox'] });
});
after(async () => {
  await browser?.close().catch(() => {});
  await svc?.stop().catch(() => {});
  fixture?.child.kill('SIGTERM');
  xvfb?.child.kill('SIGTERM');
});

// A state directory with the overlay pointing at the stand-in, and a bin
// directory for scripted helper programs put first on the search path.
function hostDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pontis-console-'));
  fs.mkdirSync(path.join(dir, 'bin'));
  fs.writeFileSync(
    path.join(dir, 'pontis-remote.yaml'),
    `serverurl: ${svc.url}\nloginurl: ${svc.url}\nloopbackport: 0\n`,
    { mode: 0o600 },
  );
  return dir;
}

function script(dir, name, body) {
  const p = path.join(dir, 'bin', name);
  fs.writeFileSync(p, `#!/bin/sh\n${body}\n`, { mode: 0o755 });
}

function startHost(dir, args) {
  const child = spawn(BINARY, ['-webrtc=false', ...args], {
    env: {
      ...process.env,
      PONTIS_REMOTE_STATE_DIR: dir,
      DISPLAY: xvfb.display,
      PATH: `${path.join(dir, 'bin')}:${process.env.PATH}`,
      PONTIS_REMOTE_NO_UPDATE: '1',
    },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal, stderr })));
  return { child, exited };
}

const log = (dir) => {
  try {
    return fs.readFileSync(path.join(dir, 'pontis-remote.log'), 'utf8');
  } catch {
    return '';
  }
};

async function relaySessions() {
  return (await svc.api('GET', '/api/relay-sessions')).body.sessions;
}

// The viewer page got frames from the session served by the host process.
async function framesShown(page) {
  await page.waitForURL(/\/viewer\?session=/, { timeout: 30_000 });
  await waitFor(() => page.evaluate(() => document.getElementById('screen').width > 0), 30_000, 'a frame in the viewer');
}

test('a support request to an operator is accepted on the support page, served in the host process and ended', async () => {
  const dir = hostDir();
  await svc.api('POST', '/api/accounts', { email: 'helper@pontis.test', online: true });
  const host = startHost(dir, ['-operator', 'helper@pontis.test']);
  const page = await browser.newPage();
  try {
    await page.goto(`${svc.url}/viewer/support`);
    await page.locator('#requests tr', { hasText: 'helper@pontis.test' }).locator('button.accept').click({ timeout: 20_000 });
    await framesShown(page);
    const [s] = (await relaySessions()).filter((x) => x.operator_email === 'helper@pontis.test');
    assert.equal(s.kind, 'anon', 'not signed in: an anonymous request');
    assert.equal(s.state, 'active');

    await page.click('#leave');
    const end = await host.exited;
    assert.equal(end.code, 0, end.stderr);
    const text = log(dir);
    assert.match(text, /msg="support requested \(anonymous\)" operator=helper@pontis.test invited=false/);
    assert.match(text, /label="Live — remote support in progress"/);
    assert.match(text, /label="Session ended"/);
    assert.equal((await svc.api('GET', `/api/relay-sessions/${s.id}`)).body.state, 'ended');
  } finally {
    await page.close();
    await stopChild(host.child);
  }
});

test('a PIN entered on the support page becomes a session after the person says yes', async () => {
  const dir = hostDir();
  const { body: person } = await svc.api('POST', '/api/accounts', { email: 'pin-person@pontis.test' });
  fs.writeFileSync(path.join(dir, 'pontis-remote.token'), person.token, { mode: 0o600 });
  // The person answers yes; the question is kept for the test to read.
  script(dir, 'zenity', `printf '%s\\n' "$@" > "${path.join(dir, 'asked')}"; exit 0`);
  const host = startHost(dir, ['-stay']);
  const page = await browser.newPage();
  try {
    await waitFor(() => log(dir).includes('msg="support pin set"'), 20_000, 'the standing PIN');
    const pin = await fetch(`${svc.url}/api/v1/relay/support-pin`, {
      method: 'POST',
      headers: { authorization: `Bearer ${person.token}` },
    }).then((r) => r.json());
    await page.goto(`${svc.url}/viewer/support`);
    await page.fill('#pin', pin.pin);
    await page.click('#claim');
    await framesShown(page);
    const asked = fs.readFileSync(path.join(dir, 'asked'), 'utf8');
    assert.match(asked, /--title=Remote support/);
    assert.match(asked, /Your supporter wants to connect to this computer/);

    await page.click('#leave');
    await waitFor(() => log(dir).includes('label="Session ended"'), 30_000, 'the end of the claimed session');
    const [s] = (await relaySessions()).filter((x) => x.owner === 'pin-person@pontis.test');
    assert.equal(s.consent, true);
    assert.equal(s.state, 'ended');
    host.child.kill('SIGTERM');
    assert.equal((await host.exited).code, 0);
  } finally {
    await page.close();
    await stopChild(host.child);
  }
});

test('sign-in follows the login page in Chromium back to the loopback callback and keeps the token', async () => {
  const dir = hostDir();
  await svc.api('POST', '/api/login', { email: 'signer@pontis.test', error: '' });
  // xdg-open hands what it was given to the test, which opens it in Chromium.
  script(dir, 'xdg-open', `printf '%s' "$1" > "${path.join(dir, 'opened')}"`);
  const host = startHost(dir, ['-sign-in']);
  const page = await browser.newPage();
  try {
    const opened = await waitFor(() => {
      try {
        return fs.readFileSync(path.join(dir, 'opened'), 'utf8');
      } catch {
        return '';
      }
    }, 20_000, 'the browser to be opened');
    // The browser's command line carries only a local page that the person alone
    // can read; the page sends the browser on to the sign-in address.
    assert.ok(opened.startsWith('file:///'), opened);
    const pagePath = decodeURIComponent(opened.slice('file://'.length));
    assert.equal(fs.statSync(pagePath).mode & 0o777, 0o600);
    assert.equal(fs.statSync(path.dirname(pagePath)).mode & 0o777, 0o700);
    const html = fs.readFileSync(pagePath, 'utf8');
    const target = html.match(/url=([^"]*)"/)[1].replaceAll('&amp;', '&');
    assert.ok(target.startsWith(`${svc.url}/login?product=pontis&redirect_uri=http%3A%2F%2F127.0.0.1%3A`), target);
    const state = new URL(target).searchParams.get('state');
    assert.match(state, /^[0-9a-f]{32}$/);
    assert.ok(!opened.includes(state), 'the state is not on the command line');
    await page.goto(opened, { waitUntil: 'commit' });
    await page.waitForURL(/^http:\/\/127\.0\.0\.1:\d+\/cb\?/, { timeout: 20_000 });
    assert.equal(await page.textContent('body'), 'Signed in. You can close this tab and return to the helper.');
    const end = await host.exited;
    assert.equal(end.code, 0, end.stderr);
    const token = fs.readFileSync(path.join(dir, 'pontis-remote.token'), 'utf8');
    const summary = await fetch(`${svc.url}/api/v1/account/summary`, { headers: { authorization: `Bearer ${token}` } });
    assert.equal((await summary.json()).email, 'signer@pontis.test');
    assert.match(log(dir), /msg=status label="Signed in"/);
    assert.equal(fs.statSync(path.join(dir, 'pontis-remote.token')).mode & 0o777, 0o600);
    assert.ok(!fs.existsSync(pagePath), 'the local page is gone after the sign-in');
  } finally {
    await page.close();
    await stopChild(host.child);
  }
});
