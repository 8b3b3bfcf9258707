'use strict';
// The assistant's commands end to end: the built agent as an autonomous
// remote-worker (an unprivileged account), the stand-in's scripted relay, a
// private Xvfb, and a scripted dialog on the worker's search path that plays
// the person: what runs without a question, what is asked, what is blocked in
// every mode, secrets, the output cap and the time limit of what a command
// leaves running.

const { before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { BINARY, FIXTURE, CHROMIUM, startService, chromium, e2eTest, startXvfb, startFixture, waitFor } = require('./harness');

const { missing, test } = e2eTest();

const SECRET = 'Zk4p9wQ';
const LIMIT_MS = 120_000;

let svc;
let browser;
let xvfb;
let fixture;
before(async () => {
  if (missing) return;
  assert.notEqual(process.getuid(), 0, 'run through unprivileged.sh: never as root');
  xvfb = await startXvfb(1280, 800);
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

const exec = (command, gate, extra = {}) => ({ exec: { command, shell: 'sh', gate, ...extra } });
const result = (r) => JSON.parse(r.exec_result);

// The person: records every dialog, types the secret into the hidden entry,
// and says yes to every question.
function scriptedPerson(dir) {
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  fs.writeFileSync(
    path.join(bin, 'zenity'),
    `#!/bin/sh
printf '%s\\n' "--- dialog" "$@" >> "${dir}/dialogs"
for a in "$@"; do [ "$a" = --hide-text ] && { printf '%s\\n' '${SECRET}'; exit 0; }; done
exit 0
`,
    { mode: 0o755 },
  );
  return bin;
}

async function startWorker(body, dir) {
  const { status, body: session } = await svc.api('POST', '/api/ai/sessions', { exe: BINARY, fps: 5, ...body });
  assert.equal(status, 200, JSON.stringify(session));
  const bin = scriptedPerson(dir);
  const cache = path.join(dir, 'cache');
  const child = spawn(session.argv[0], session.argv.slice(1), {
    env: { ...process.env, DISPLAY: xvfb.display, PATH: `${bin}:${process.env.PATH}`, HOME: dir, XDG_CACHE_HOME: cache },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return {
    session,
    child,
    exited,
    stderr: () => stderr,
    relay: async () => (await svc.api('GET', `/api/ai/sessions/${session.session_id}`)).body,
    log: () => fs.readFileSync(path.join(cache, 'pontis-remote', 'pontis-worker.log'), 'utf8'),
    dialogs: () => (fs.existsSync(path.join(dir, 'dialogs')) ? fs.readFileSync(path.join(dir, 'dialogs'), 'utf8') : ''),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      return exited;
    },
  };
}

// A process that has ended (or is only waiting to be reaped).
function gone(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
  } catch {
    return true;
  }
}

test('commands: read-only runs, writes are asked, dangerous ones are blocked, secrets, the cap and the limit', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pontis-ai-cmd-'));
  const written = path.join(dir, 'out.txt');
  const never = { absent_text: [SECRET] };
  const script = [
    { expect: { has: ['screenshot'], lacks: ['can_elevate'], ...never }, respond: { text: 'start a helper', ...exec('sleep 300 >/dev/null 2>&1 & echo $!', 'auto') } },
    { expect: { contains: { exec_result: '"exit_code":0' }, ...never }, respond: exec('id -un', 'auto') },
    { expect: { contains: { exec_result: '"stdout":"nobody\\n"' }, ...never }, respond: exec(`echo written > ${written}`, 'auto') },
    { expect: { contains: { exec_result: '"exit_code":0' }, ...never }, respond: exec('mkfs.ext4 /dev/sdz9', 'auto') },
    { expect: { equals: { exec_result: '{"blocked":true,"reason":"blocked on device (catastrophic command)"}' }, ...never }, respond: exec('sudo -n true', 'auto') },
    {
      expect: { equals: { exec_result: '{"blocked":true,"reason":"blocked on device (needs administrator/SYSTEM rights — ask the person instead)"}' }, ...never },
      respond: { ask: { kind: 'secret', question: 'Your PIN, please', secret_name: 'PIN' } },
    },
    { expect: { equals: { secret_names: ['PIN'] }, ...never }, respond: exec('echo "pin=$PIN"', 'auto') },
    { expect: { contains: { exec_result: '"stdout":"pin=[secret PIN]\\n"' }, ...never }, respond: exec('printf %s "$PIN" | wc -c', 'auto') },
    { expect: { contains: { exec_result: '"stdout":"7\\n"' }, ...never }, respond: exec('id -u', 'auto', { elevated: true }) },
    {
      expect: { equals: { exec_result: `{"denied":true,"reason":"this computer can't run commands as administrator"}` }, ...never },
      respond: exec("head -c 3145728 /dev/zero | tr '\\0' a", 'prompt'),
    },
    // Held at the operator's gate, so the session outlives the helper's limit.
    { expect: { contains: { exec_result: '"truncated":true' }, ...never }, respond: { action: { description: 'wait for the operator', events: [{ channel: 'input.keyboard', type: 'press', key: 'x' }], gated: true } } },
    { expect: never, respond: { done: true, text: 'All done.' } },
  ];
  const w = await startWorker({ task: 'tidy up', safety: 'gate-risky', gate_timeout: 270, script }, dir);
  try {
    const started = Date.now();
    const first = await waitFor(async () => {
      const r = await w.relay();
      return r.requests.length >= 2 && r.requests[1];
    }, 60_000, 'the first command');
    const helper = Number(result(first).stdout.trim());
    assert.ok(helper > 1, `the helper's pid: ${first.exec_result}`);
    assert.ok(!gone(helper), 'the helper ran in the background');

    await waitFor(async () => (await w.relay()).statuses.includes('gated'), 120_000, 'the operator gate');
    const r = await w.relay();
    assert.deepEqual(r.failures, []);
    const big = result(r.requests[10]);
    assert.equal(big.stdout, 'a'.repeat(65536));
    assert.equal(big.truncated, true);
    assert.equal(fs.readFileSync(written, 'utf8'), 'written\n');

    // Asked: the write (downgraded), the secret's first use, the prompt gate; never the read-only ones.
    const dialogs = w.dialogs().split('--- dialog\n').filter(Boolean);
    const questions = dialogs.filter((d) => d.includes('--question\n'));
    assert.deepEqual(
      questions.map((q) => q.match(/^--text=The assistant wants to run this command \(sh\):\n\n(.*)$/m)?.[1]),
      [`echo written > ${written}`, 'echo "pin=$PIN"', "head -c 3145728 /dev/zero | tr '\\0' a"],
    );
    assert.ok(questions.every((q) => q.includes('--title=AI Support — allow this command?')));
    assert.equal(dialogs.filter((d) => d.includes('--hide-text')).length, 1);

    // What runs in the background ends at the command's limit.
    await waitFor(() => gone(helper) || Date.now() - started > LIMIT_MS + 30_000, LIMIT_MS + 60_000, 'the helper');
    assert.ok(gone(helper), 'the helper outlived the limit');
    assert.ok(Date.now() - started >= LIMIT_MS - 5_000, 'the helper ended before its limit');

    await svc.api('POST', `/api/ai/sessions/${w.session.session_id}/control`, { action: 'approve' });
    const end = await waitFor(async () => {
      const e = await w.relay();
      return e.statuses.at(-1) === 'done' && e;
    }, 30_000, 'the end of the task');
    assert.deepEqual(end.failures, []);
    assert.equal(end.remaining, 0);

    await w.stop();
    const log = w.log();
    assert.match(log, /msg="ai exec" session=\S+ shell=sh command="echo written > \S+" server_gate=auto host_downgraded=true blocked=false secrets=\[\]/);
    assert.match(log, /msg="ai exec" .*command="mkfs.ext4 \/dev\/sdz9" server_gate=auto host_downgraded=false blocked=true/);
    assert.match(log, /msg="ai exec" .*secrets=\[PIN\]/);
    assert.match(log, /msg=overlay session=\S+ line="\$ id -un"/);
    assert.match(log, /msg="ai exec \(elevated\) ended" session=\S+ decision=denied/);
    assert.doesNotMatch(log, /msg=overlay .*mkfs/);
    for (const [where, text] of [['stderr', w.stderr()], ['worker log', log], ['relay record', JSON.stringify(end)]]) {
      assert.ok(!text.includes(SECRET), `the secret in the ${where}`);
    }
  } finally {
    await w.stop();
  }
});

test('a catastrophic command is blocked in every approval mode', async () => {
  for (const approval of ['all', 'always', 'risky']) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pontis-ai-cmd-mode-'));
    const script = [
      { respond: exec('dd if=/dev/zero of=/dev/sdz9 bs=1M', 'auto') },
      { expect: { equals: { exec_result: '{"blocked":true,"reason":"blocked on device (catastrophic command)"}' } }, respond: { done: true, text: 'ok' } },
    ];
    const w = await startWorker({ task: `mode ${approval}`, approval, script }, dir);
    try {
      const end = await waitFor(async () => {
        const r = await w.relay();
        return r.statuses.at(-1) === 'done' && r;
      }, 60_000, `the end in mode ${approval}`);
      assert.deepEqual(end.failures, [], approval);
      assert.equal(w.dialogs(), '', `a question in mode ${approval}`);
    } finally {
      await w.stop();
    }
  }
});

test('the operator page lists each command and how it ended', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pontis-ai-cmd-page-'));
  const script = [
    { respond: exec('echo hello', 'auto') },
    { respond: exec('sudo -i', 'auto') },
    { respond: { done: true, text: 'ok' } },
  ];
  const { status, body: session } = await svc.api('POST', '/api/ai/sessions', { exe: BINARY, fps: 5, task: 'page', script });
  assert.equal(status, 200);
  const page = await browser.newPage();
  await page.goto(session.viewer_url);
  await page.waitForFunction(() => window.assistant && window.viewer.state.authed, null, { timeout: 30_000 });
  const child = spawn(session.argv[0], session.argv.slice(1), {
    env: { ...process.env, DISPLAY: xvfb.display, HOME: dir, XDG_CACHE_HOME: path.join(dir, 'cache') },
    stdio: 'ignore',
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  try {
    const steps = await waitFor(
      () => page.evaluate(() => (window.assistant.steps.at(-1)?.done ? window.assistant.steps.map((s) => s.description) : null)),
      60_000,
      'the steps on the page',
    );
    assert.equal(steps.length, 5, JSON.stringify(steps));
    assert.equal(steps[0], 'exec: echo hello');
    assert.match(steps[1], /^exec finished: exit 0 \(\d+ ms\)$/);
    assert.deepEqual(steps.slice(2), ['exec: sudo -i', 'exec blocked: sudo -i', 'done']);
  } finally {
    child.kill('SIGTERM');
    await exited;
    await page.close();
  }
});
