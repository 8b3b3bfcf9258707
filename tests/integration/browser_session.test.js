'use strict';
// The browser runner end to end: the built agent as a remote-worker child
// process run as an unprivileged account, the stand-in service, the viewer
// page's browser panel, a private Xvfb, Debian's Chromium with its sandbox
// (driven by the worker), local fixture pages on the loopback, and a scripted
// dialog that plays the person answering the command question.

const { before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const { BINARY, FIXTURE, CHROMIUM, startService, chromium, e2eTest, startXvfb, startFixture, waitFor } = require('./harness');

const { missing, test } = e2eTest({ programs: [['/usr/bin/xdotool', 'xdotool']] });
const PAGES = path.join(process.env.PONTIS_SOURCE_DIR || path.resolve(__dirname, '../..'), 'tests/browser/pages');

// Sealed into the page's card field; must never appear in the clear anywhere.
const CARD = '4111222233334444';
const CARD_SHOWN = '4111 2222 3333 4444';

let svc;
let viewerBrowser;
let xvfb;
let fixture;
let pages;
before(async () => {
  if (missing) return;
  assert.notEqual(process.getuid(), 0, 'run through unprivileged.sh: never as root');
  xvfb = await startXvfb(1920, 1080);
  fixture = await startFixture(FIXTURE, xvfb.display);
  svc = await startService();
  viewerBrowser = await chromium.launch({ executablePath: CHROMIUM, timeout: 60_000 });
  pages = http.createServer((req, res) => {
    const name = new URL(req.url, 'http://x').pathname.slice(1) || 'actions';
    const file = path.join(PAGES, `${path.basename(name)}.html`);
    if (!fs.existsSync(file)) {
      res.writeHead(404).end('not found');
      return;
    }
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(fs.readFileSync(file, 'utf8').replace(/\{\{[A-Z]+\}\}/g, ''));
  });
  await new Promise((resolve) => pages.listen(0, '127.0.0.1', resolve));
});
after(async () => {
  pages?.close();
  await viewerBrowser?.close().catch(() => {});
  await svc?.stop().catch(() => {});
  fixture?.child.kill('SIGTERM');
  xvfb?.child.kill('SIGTERM');
});

const pageUrl = (p) => `http://127.0.0.1:${pages.address().port}${p}`;

// Browser processes (the worker's: their command line names the profile base).
function browsersUnder(base) {
  const out = [];
  for (const pid of fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    let cmd = '';
    try {
      cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
    } catch {
      continue;
    }
    if (cmd.includes(`--user-data-dir=${base}/`)) out.push(Number(pid));
  }
  return out;
}
const profilesIn = (base) => fs.readdirSync(base).filter((n) => n.startsWith('pontis-browser-'));
const refOf = (outline, role, name) => {
  const m = new RegExp(`\\[(\\d+)\\] ${role} "${name}"`).exec(outline);
  return m ? Number(m[1]) : 0;
};

async function startSession() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pontis-browser-e2e-'));
  const bin = path.join(dir, 'bin');
  const runtime = path.join(dir, 'run');
  fs.mkdirSync(bin);
  fs.mkdirSync(runtime, { mode: 0o700 });
  fs.writeFileSync(
    path.join(bin, 'zenity'),
    `#!/bin/sh
echo $$ >> "${dir}/asked"
while [ ! -s "${dir}/answer" ]; do sleep 0.1; done
[ "$(cat "${dir}/answer")" = yes ]
`,
    { mode: 0o755 },
  );
  const { status, body: session } = await svc.api('POST', '/api/sessions', { exe: BINARY, fps: 5, exec: 'ask' });
  assert.equal(status, 200);
  const cache = path.join(dir, 'cache');
  const child = spawn(session.argv[0], session.argv.slice(1), {
    env: {
      ...process.env,
      DISPLAY: xvfb.display,
      PATH: `${bin}:${process.env.PATH}`,
      HOME: dir,
      XDG_CACHE_HOME: cache,
      XDG_RUNTIME_DIR: runtime,
    },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const page = await viewerBrowser.newPage({ viewport: { width: 1400, height: 1000 } });
  await page.goto(session.viewer_url);
  await page.waitForFunction(() => window.viewer && window.viewer.state.execCaps, null, { timeout: 30_000 });
  return {
    dir,
    runtime,
    page,
    child,
    exited,
    sessionId: session.session_id,
    stderr: () => stderr,
    log: () => fs.readFileSync(path.join(cache, 'pontis-remote', 'pontis-worker.log'), 'utf8'),
    asked: () => (fs.existsSync(path.join(dir, 'asked')) ? fs.readFileSync(path.join(dir, 'asked'), 'utf8').trim().split('\n') : []),
    answer: (yes) => fs.writeFileSync(path.join(dir, 'answer'), yes ? 'yes' : 'no'),
    act: (req) => page.evaluate((req) => window.viewer.browser.run(req), req),
    run: (command) => page.evaluate((command) => window.viewer.exec.runCommand({ shell: 'sh', command }), command),
    // A request sent as raw JSON, to send what the panel would never build.
    raw: (record) =>
      page.evaluate((record) => {
        const id = `raw-${Math.random().toString(36).slice(2)}`;
        return new Promise((resolve) => {
          const seen = (res) => {
            if (res && res.id === id) {
              window.viewer.socket.off('browser.result', seen);
              resolve(res);
            }
          };
          window.viewer.socket.on('browser.result', seen);
          window.viewer.send('browser.run', { session_id: window.viewer.state.sessionId, id, ...record });
        });
      }, record),
    cleanup() {
      child.kill('SIGKILL');
      page.close().catch(() => {});
    },
  };
}

test('every edge case of the browser runner through the viewer page', async () => {
  const s = await startSession();
  try {
    const caps = await s.page.evaluate(() => window.viewer.state.execCaps);
    assert.deepEqual(caps.browser, { name: 'chromium' });
    assert.equal(await s.page.isVisible('#browser-panel'), true);

    // Before any navigate: no page, and nobody is asked.
    for (const action of ['snapshot', 'back']) {
      const r = await s.act({ action });
      assert.equal(r.ok, false);
      assert.equal(r.error, 'no page is open — navigate first');
    }
    assert.equal(s.asked().length, 0);

    const first = s.act({ action: 'navigate', url: pageUrl('/runner') });
    await waitFor(() => s.asked().length === 1, 30_000, 'the question');
    s.answer(true);
    let r = await first;
    assert.equal(r.ok, true, r.error);
    assert.equal(r.title, 'Runner');
    assert.equal(r.session_id, s.sessionId);
    assert.equal(await s.page.textContent('#browser-page-title'), 'Runner');

    // A reference as a string holding the number; letters become an unknown reference.
    r = await s.raw({ action: 'click', ref: String(refOf(r.outline, 'button', 'Arm')) });
    assert.equal(r.ok, true, r.error);
    const target = refOf(r.outline, 'button', 'Target');
    assert.ok(target > 0, r.outline);
    assert.equal((await s.raw({ action: 'click', ref: 'abc' })).error, 'unknown ref — take a snapshot');
    assert.equal((await s.act({ action: 'click', ref: 999 })).error, 'unknown ref — take a snapshot');
    await new Promise((res) => setTimeout(res, 3000)); // the page replaces the target
    assert.equal((await s.act({ action: 'click', ref: target })).error, 'the page changed — take a snapshot');

    // A sealed fill: typed, marked, and "[secret]" in every later text, command output included.
    r = await s.act({ action: 'snapshot' });
    r = await s.act({ action: 'fill', ref: refOf(r.outline, 'textbox', 'Card'), text: CARD, sealed: true });
    assert.equal(r.ok, true, r.error);
    assert.match(r.outline, /textbox "Card".*secret/);
    assert.equal(r.title, 'Card [secret]');
    // A short one: typed and marked, not a secret elsewhere.
    r = await s.act({ action: 'fill', ref: refOf(r.outline, 'textbox', 'Pin'), text: '942', sealed: true });
    assert.equal(r.ok, true, r.error);
    assert.match(r.outline, /textbox "Pin".*secret/);
    r = await s.act({ action: 'click', ref: refOf(r.outline, 'button', 'Send card') });
    assert.equal(r.ok, true, r.error);
    assert.equal(r.url, pageUrl('/page2?card=[secret]'));
    // (Built by the shell: a command's own text passes through the service in the clear.)
    const echoed = await s.run("printf '%s%s\\n' 41112222 33334444; printf '%s %s\\n' '4111 2222' '3333 4444'");
    assert.equal(echoed.stdout, '[secret]\n[secret]\n');

    // Nothing listens on port 1: the browser's own text, and still the error page's outline.
    r = await s.act({ action: 'navigate', url: 'http://127.0.0.1:1/' });
    assert.equal(r.ok, false);
    assert.match(r.error, /^net::/);
    assert.ok(r.outline.length > 0);

    // Two at once: one runs, the other is busy. And a browser action while a command runs.
    const [a, b] = await Promise.all([
      s.act({ action: 'navigate', url: pageUrl('/actions') }),
      s.act({ action: 'navigate', url: pageUrl('/page2') }),
    ]);
    assert.ok((a.ok && b.error === 'busy') || (b.ok && a.error === 'busy'), `${a.error} / ${b.error}`);
    const marker = path.join(s.dir, 'running');
    const slow = s.run(`: > ${marker}; sleep 4; echo done`);
    await waitFor(() => fs.existsSync(marker), 20_000, 'the command to start');
    assert.equal((await s.act({ action: 'snapshot' })).error, 'busy');
    assert.equal((await slow).stdout, 'done\n');

    // An alert after a click blocks every action until the person answers it.
    r = await s.act({ action: 'navigate', url: pageUrl('/actions') });
    r = await s.act({ action: 'click', ref: refOf(r.outline, 'button', 'Alert me') });
    const dialog = 'a dialog is open in the browser and must be answered on the screen first: "hello from the page"';
    assert.equal(r.error, dialog);
    assert.equal((await s.act({ action: 'snapshot' })).error, dialog);

    // The person closes the browser window: the next navigate starts a new browser, the old profile is gone.
    const [oldProfile] = profilesIn(s.runtime);
    assert.ok(oldProfile);
    const env = { ...process.env, DISPLAY: xvfb.display };
    for (const w of execFileSync('xdotool', ['search', '--class', 'chromium'], { env }).toString().trim().split('\n')) {
      try {
        execFileSync('xdotool', ['windowkill', w], { env });
      } catch {}
    }
    await waitFor(() => browsersUnder(s.runtime).length === 0, 20_000, 'the browser to go');
    r = await s.act({ action: 'navigate', url: pageUrl('/page2') });
    assert.equal(r.ok, true, r.error);
    assert.equal(r.title, 'Second');
    assert.ok(!profilesIn(s.runtime).includes(oldProfile), 'the old profile is gone');
    assert.equal(profilesIn(s.runtime).length, 1);
    assert.equal(s.asked().length, 1, 'one question for the session');

    s.child.kill('SIGTERM');
    const end = await s.exited;
    assert.equal(end.code, 0, s.stderr());
    await waitFor(() => browsersUnder(s.runtime).length === 0, 10_000, 'no browser after the session');
    assert.deepEqual(profilesIn(s.runtime), []);
    const log = s.log();
    assert.match(log, /msg="remote browser requested" session=\S+ id=\S+ action=navigate/);
    assert.match(log, /msg="remote browser finished" .*error=dialog/);
    assert.match(log, /msg="remote session summary" .*browser_actions=\d+/);
    const { body } = await svc.api('GET', `/api/sessions/${encodeURIComponent(s.sessionId)}/events`);
    const texts = { log, stderr: s.stderr(), service: JSON.stringify(body.events), viewer: await s.page.content() };
    for (const [where, text] of Object.entries(texts)) {
      for (const form of [CARD, CARD_SHOWN]) {
        const at = text.indexOf(form);
        assert.equal(at, -1, `the sealed text in the clear in the ${where}: …${text.slice(Math.max(0, at - 200), at + 40)}`);
      }
    }
  } finally {
    s.cleanup();
  }
});

test('a killed worker leaves no browser and no profile', async () => {
  const s = await startSession();
  try {
    const first = s.act({ action: 'navigate', url: pageUrl('/actions') });
    await waitFor(() => s.asked().length === 1, 30_000, 'the question');
    s.answer(true);
    assert.equal((await first).ok, true);
    assert.ok(browsersUnder(s.runtime).length > 0);
    assert.equal(profilesIn(s.runtime).length, 1);
    s.child.kill('SIGKILL');
    await s.exited;
    await waitFor(() => browsersUnder(s.runtime).length === 0, 10_000, 'the browser to go with the worker');
    await waitFor(() => profilesIn(s.runtime).length === 0, 10_000, 'the profile to go with the worker');
  } finally {
    s.cleanup();
  }
});
