'use strict';
// Commands through the viewer page's console, end to end: the built agent as a
// remote-worker child process (run as an unprivileged account, so commands
// run as that account), the stand-in service, a private Xvfb with the X
// fixture, Debian's Chromium with its sandbox, and a scripted dialog on the
// worker's search path that plays the person answering the command question.

const { before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const {
  BINARY, FIXTURE, CHROMIUM, startService, chromium, e2eTest, startXvfb, startFixture, waitFor, stopChild,
} = require('./harness');

const { missing, test } = e2eTest();

// Values that must never reach a log or the worker's standard error.
const ENV_SECRET = 'tok-e2e-5f1c9a7Q';
const TYPED_SECRET = 'Pw#9z!Q';

let svc;
let browser;
let xvfb;
let fixture;
before(async () => {
  if (missing) return;
  // The browser keeps its sandbox: this test runs as an unprivileged account.
  assert.notEqual(process.getuid(), 0, 'run through unprivileged.sh: never as root');
  xvfb = await startXvfb(1920, 1080);
  fixture = await startFixture(FIXTURE, xvfb.display);
  svc = await startService();
  browser = await chromium.launch({ executablePath: CHROMIUM, timeout: 60_000 });
});
after(async () => {
  await browser?.close().catch(() => {});
  await svc?.stop().catch(() => {});
  fixture?.child.kill('SIGTERM');
  xvfb?.child.kill('SIGTERM');
});

// A session with commands offered ("ask"), the worker started with a
// scripted dialog and a stand-in `rm` first on its search path.
async function startSession() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pontis-exec-e2e-'));
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  // The person: records each question, then answers what the test writes to "answer".
  fs.writeFileSync(
    path.join(bin, 'zenity'),
    `#!/bin/sh
printf '%s\\n' "$@" > "${dir}/question"
echo $$ >> "${dir}/asked"
while [ ! -s "${dir}/answer" ]; do sleep 0.1; done
[ "$(cat "${dir}/answer")" = yes ]
`,
    { mode: 0o755 },
  );
  // Should a destructive command ever get through, it meets this and not the real one.
  fs.writeFileSync(path.join(bin, 'rm'), `#!/bin/sh\necho "$@" >> "${dir}/rm-ran"\n`, { mode: 0o755 });

  const { status, body: session } = await svc.api('POST', '/api/sessions', { exe: BINARY, fps: 5, exec: 'ask' });
  assert.equal(status, 200);
  const cache = path.join(dir, 'cache');
  const child = spawn(session.argv[0], session.argv.slice(1), {
    env: { ...process.env, DISPLAY: xvfb.display, PATH: `${bin}:${process.env.PATH}`, HOME: dir, XDG_CACHE_HOME: cache },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));

  const page = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
  await page.goto(session.viewer_url);
  await page.waitForFunction(() => window.viewer && window.viewer.state.execCaps, null, { timeout: 30_000 });

  const s = {
    dir,
    page,
    child,
    exited,
    stderr: () => stderr,
    log: () => fs.readFileSync(path.join(cache, 'pontis-remote', 'pontis-worker.log'), 'utf8'),
    asked: () => (fs.existsSync(path.join(dir, 'asked')) ? fs.readFileSync(path.join(dir, 'asked'), 'utf8').trim().split('\n') : []),
    question: () => fs.readFileSync(path.join(dir, 'question'), 'utf8'),
    answer: (yes) => fs.writeFileSync(path.join(dir, 'answer'), yes ? 'yes' : 'no'),
    caps: () => page.evaluate(() => window.viewer.state.execCaps),
    // Resolves with the command's "exec.result".
    run: (command, secrets) =>
      page.evaluate(([command, secrets]) => window.viewer.exec.runCommand({ shell: 'sh', command, secrets }), [command, secrets]),
    // The "exec.caps" announcements the page received, in order.
    announcements: () =>
      page.evaluate(() => window.viewer.received.filter((r) => r.event === 'exec.caps').map((r) => r.arg)),
    async end() {
      child.kill('SIGTERM');
      const end = await exited;
      await page.close();
      return end;
    },
    cleanup() {
      child.kill('SIGKILL');
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  return s;
}

test('a command runs after the person allows it; blocked, busy, secrets, typing and the output cap', async () => {
  const s = await startSession();
  try {
    const caps = await s.caps();
    assert.equal(caps.consent, 'ask');
    assert.equal(caps.os, 'linux');
    assert.deepEqual(caps.shells, ['sh', 'bash']);
    assert.equal(caps.user, os.userInfo().username);
    assert.equal(Buffer.from(caps.key, 'base64').length, 65);

    // The question waits for the person: the dialog has no limit of its own.
    const first = s.run('echo hello from $(id -un)');
    await waitFor(() => s.asked().length === 1, 30_000, 'the command question');
    const question = s.question();
    assert.match(question, /^--title=AI Support — allow commands\?$/m);
    assert.ok(
      question.includes(
        "--text=Your supporter's AI assistant wants to run commands and use a browser on this computer. Allow for this session?\n\nCommands will run as: " +
          os.userInfo().username,
      ),
      question,
    );
    assert.doesNotMatch(question, /--timeout/);
    s.answer(true);
    const hello = await first;
    assert.equal(hello.stdout, `hello from ${os.userInfo().username}\n`);
    assert.equal(hello.exit_code, 0);
    assert.equal(hello.error, undefined);
    await waitFor(async () => (await s.caps()).consent === 'granted', 10_000, 'consent announced as granted');

    // Catastrophic: refused on the device, no question, nothing run.
    const blocked = await s.run('rm -rf /');
    assert.equal(blocked.blocked, true);
    assert.equal(blocked.error, 'blocked on device (catastrophic command)');
    assert.equal(fs.existsSync(path.join(s.dir, 'rm-ran')), false);

    // One command at a time: a second one while the first runs is "busy".
    const marker = path.join(s.dir, 'running');
    const slow = s.run(`: > ${marker}; sleep 8; echo slow done`);
    await waitFor(() => fs.existsSync(marker), 20_000, 'the first command to start');
    const busy = await s.run('echo second');
    assert.equal(busy.error, 'busy');
    assert.equal(busy.stdout, '');
    assert.equal((await slow).stdout, 'slow done\n');

    // A secret from the page's form, sealed in the page: the command uses it, the output hides it.
    const page = s.page;
    await page.click('#exec-add-secret');
    await page.fill('.secret-row .secret-name', 'MY_TOKEN');
    await page.fill('.secret-row .secret-value', ENV_SECRET);
    // (The value itself never appears in a command: commands pass through the service in the clear.)
    await page.fill('#exec-command', 'echo "token=$MY_TOKEN"; printf %s "$MY_TOKEN" | sha256sum');
    await page.click('#exec-form button[type=submit]');
    const shown = await waitFor(
      () => page.evaluate(() => {
        const out = document.querySelector('.exec-entry .exec-output');
        return out && out.textContent.includes('[exit ') && out.textContent;
      }),
      20_000,
      'the result in the console',
    );
    const digest = crypto.createHash('sha256').update(ENV_SECRET).digest('hex');
    const expected = `token=[secret MY_TOKEN]\n${digest}  -\n`;
    assert.ok(shown.startsWith(expected), shown);
    const viaForm = await page.evaluate(() => window.viewer.exec.results.at(-1));
    assert.equal(viaForm.stdout, expected, 'the command saw exactly the value');

    // 3 MiB of output comes back as its first 64 KiB.
    const big = await s.run("head -c 3145728 /dev/zero | tr '\\0' x");
    assert.equal(big.stdout.length, 65536);
    assert.equal(big.stdout, 'x'.repeat(65536));
    assert.equal(big.truncated, true);

    // A secret typed through the page reaches the focused X window as exactly its characters.
    const typedFrom = fixture.lines.length;
    await page.fill('#secret-text', TYPED_SECRET);
    await page.click('#secret-form button[type=submit]');
    const typed = await waitFor(
      () => {
        const t = fixture.lines
          .slice(typedFrom)
          .filter((l) => l.startsWith('key ') && l.split(' ')[1] !== '-')
          .map((l) => l.split(' ')[1])
          .join('');
        return t.length >= TYPED_SECRET.length && t;
      },
      10_000,
      'the typed secret',
    );
    assert.equal(typed, TYPED_SECRET);
    assert.equal(await page.inputValue('#secret-text'), '', 'the field is cleared once sent');
    // From now on the typed value is hidden from command output too.
    fs.writeFileSync(path.join(s.dir, 'typed'), `${TYPED_SECRET}\n`);
    assert.equal((await s.run(`cat ${path.join(s.dir, 'typed')}`)).stdout, '[secret input]\n');
    assert.equal(s.asked().length, 1, 'one question for the whole session');

    const end = await s.end();
    assert.equal(end.code, 0, s.stderr());
    const log = s.log();
    assert.match(log, /msg="remote exec requested"/);
    assert.match(log, /msg="remote session summary" .*commands=7 .*sealed_secret_inputs=1/);
    for (const secret of [ENV_SECRET, TYPED_SECRET]) {
      assert.ok(!log.includes(secret), `the worker log holds ${secret}`);
      assert.ok(!s.stderr().includes(secret), `stderr holds ${secret}`);
    }
    const { body } = await svc.api('GET', `/api/sessions/${encodeURIComponent(hello.session_id)}/events`);
    const relayed = JSON.stringify(body.events);
    for (const secret of [ENV_SECRET, TYPED_SECRET]) assert.ok(!relayed.includes(secret), 'the service saw a secret in the clear');
  } finally {
    s.cleanup();
  }
});

test('"no" denies the request and every later one, without asking again', async () => {
  const s = await startSession();
  try {
    const first = s.run('echo one');
    await waitFor(() => s.asked().length === 1, 30_000, 'the command question');
    s.answer(false);
    const refused = await first;
    assert.equal(refused.denied, true);
    assert.equal(refused.error, 'the person at the machine did not allow commands');
    assert.equal(refused.stdout, '');
    const again = await s.run('echo two');
    assert.equal(again.denied, true);
    assert.equal(again.error, 'the person at the machine did not allow commands');
    assert.equal(s.asked().length, 1);
    assert.equal((await s.caps()).consent, 'ask');
    const end = await s.end();
    assert.equal(end.code, 0, s.stderr());
  } finally {
    s.cleanup();
  }
});

test('an answer after 130 s still counts: the request timed out, the question stayed, "exec.caps" says granted', async () => {
  const s = await startSession();
  try {
    const askedAt = Date.now();
    const first = s.run('echo early');
    await waitFor(() => s.asked().length === 1, 30_000, 'the command question');
    const timedOut = await first;
    const waited = (Date.now() - askedAt) / 1000;
    assert.equal(timedOut.error, 'timed out waiting for the person to allow commands');
    assert.ok(waited >= 119, `the request waited ${waited.toFixed(1)} s`);
    const [pid] = s.asked();
    assert.ok(fs.existsSync(`/proc/${pid}`), 'the question is still on the screen');
    assert.equal((await s.run('echo meanwhile')).error, 'busy');

    await new Promise((r) => setTimeout(r, Math.max(0, askedAt + 130_000 - Date.now())));
    const before = (await s.announcements()).length;
    s.answer(true);
    await waitFor(
      async () => (await s.announcements()).slice(before).some((c) => c.consent === 'granted'),
      15_000,
      'a new "exec.caps" with consent granted',
    );
    assert.equal((await s.run('echo late yes')).stdout, 'late yes\n');
    assert.equal(s.asked().length, 1);
    const end = await s.end();
    assert.equal(end.code, 0, s.stderr());
  } finally {
    s.cleanup();
  }
});
