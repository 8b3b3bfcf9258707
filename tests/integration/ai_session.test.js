'use strict';
// The assistant end to end: the built agent as an autonomous remote-worker
// (run as an unprivileged account), the stand-in's scripted AI relay, a
// private Xvfb with two monitors and the X fixture, the viewer page in
// Debian's Chromium with its sandbox, and a scripted dialog on the worker's
// search path that plays the person answering the assistant's questions.

const { before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { BINARY, FIXTURE, CHROMIUM, startService, chromium, e2eTest, startXvfb, startFixture, waitFor } = require('./harness');

const { missing, test } = e2eTest();

// What the person types into the secret question; never in a log, report or request.
const SECRET = 'Zk4p9wQ';

let svc;
let browser;
let xvfb;
let fixture;
before(async () => {
  if (missing) return;
  assert.notEqual(process.getuid(), 0, 'run through unprivileged.sh: never as root');
  xvfb = await startXvfb(1920, 1080); // the fixture splits it into two monitors of 960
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

const press = (key) => ({ channel: 'input.keyboard', type: 'press', key });
const click = (x, y) => ({ channel: 'input.mouse', type: 'click', x, y, button: 'left' });
const line = (expect, respond, extra = {}) => ({ expect, respond, ...extra });

test('the assistant clicks, types, waits for the operator, pauses, asks the person and finishes', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pontis-ai-e2e-'));
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  // The person: records every question, types the secret into the hidden
  // entry and says yes to everything else.
  fs.writeFileSync(
    path.join(bin, 'zenity'),
    `#!/bin/sh
printf '%s\\n' "$@" >> "${dir}/questions"
for a in "$@"; do [ "$a" = --hide-text ] && { printf '%s\\n' '${SECRET}'; exit 0; }; done
exit 0
`,
    { mode: 0o755 },
  );

  const never = { absent_text: [SECRET] };
  const script = [
    line({ lacks: ['messages'], has: ['screenshot', 'monitors'], equals: { ask_user: true, task: 'fill in the form' }, ...never }, {
      messages: [{ turn: 1 }],
      text: 'The name field is at the top left.',
      action: { description: 'click the name field and type hi', events: [click(100, 200), press('h'), press('i')] },
    }),
    line({ equals: { messages: [{ turn: 1 }] }, ...never }, {
      messages: [{ turn: 2 }],
      action: { description: 'press Enter to submit', events: [press('enter')], gated: true },
    }),
    line({ equals: { messages: [{ turn: 2 }] }, ...never }, { messages: [{ turn: 3 }], switch_monitor: 1 }, { delay_ms: 1500 }),
    line({ equals: { monitor: 1 }, ...never }, {
      messages: [{ turn: 4 }],
      action: { description: 'click the second screen', events: [click(10, 20)] },
    }),
    line({ has: ['screenshot'], ...never }, { messages: [{ turn: 5 }], ask: { kind: 'confirm', question: 'Shall I sign in?' } }),
    line({ equals: { user_reply: '{"confirmed":true}' }, lacks: ['screenshot'], ...never }, {
      messages: [{ turn: 6 }],
      ask: { kind: 'secret', question: 'Your PIN, please', secret_name: 'PIN' },
    }),
    line({ equals: { user_reply: '{"provided":true,"secret_name":"PIN"}', secret_names: ['PIN'] }, ...never }, {
      messages: [{ turn: 7 }],
      action: { description: 'type the PIN', events: [{ channel: 'input.keyboard', type: 'secret', secret: 'PIN' }] },
    }),
    line({ has: ['screenshot'], ...never }, { done: true, text: 'All set.' }),
  ];
  const { status, body: session } = await svc.api('POST', '/api/ai/sessions', {
    exe: BINARY,
    fps: 5,
    task: 'fill in the form',
    safety: 'gate-risky',
    approval: 'all',
    gate_timeout: 60,
    script,
  });
  assert.equal(status, 200, JSON.stringify(session));
  assert.ok(session.argv.includes('--approval=all'));
  // The operator's page is open first: steps are not replayed to a page that joins late.
  const page = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
  await page.goto(session.viewer_url);
  await page.waitForFunction(() => window.assistant && window.viewer.state.authed, null, { timeout: 30_000 });

  const cache = path.join(dir, 'cache');
  const child = spawn(session.argv[0], session.argv.slice(1), {
    env: { ...process.env, DISPLAY: xvfb.display, PATH: `${bin}:${process.env.PATH}`, HOME: dir, XDG_CACHE_HOME: cache },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const relay = async () => (await svc.api('GET', `/api/ai/sessions/${session.session_id}`)).body;

  try {
    // The gated step waits for the operator; the viewer page's Approve lets it through.
    await waitFor(async () => (await relay()).statuses.includes('gated'), 60_000, 'the operator gate');
    assert.ok(!fixture.lines.some((l) => l.startsWith('key') && l.includes('Return')), 'Enter before the approval');
    await page.click('#ai-approve');
    await waitFor(() => fixture.lines.some((l) => /^key \S* Return$/.test(l)), 20_000, 'Enter after the approval');

    // Pause from the page while the relay holds the next step; it takes hold after that step.
    await waitFor(async () => (await relay()).steps >= 3, 20_000, 'the third step');
    await page.click('#ai-pause');
    await waitFor(async () => (await relay()).statuses.includes('paused'), 30_000, 'the pause');
    const heldAt = (await relay()).steps;
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal((await relay()).steps, heldAt, 'no step while paused');
    await page.click('#ai-resume');

    const end = await waitFor(async () => {
      const r = await relay();
      return r.statuses.at(-1) === 'done' && r;
    }, 90_000, 'the end of the task');
    assert.deepEqual(end.failures, []);
    assert.equal(end.remaining, 0);
    assert.deepEqual(end.statuses, ['gated', 'running', 'paused', 'running', 'done']);

    // In the window: the click, the typed text, Enter, the click on the second monitor, the secret exactly.
    const buttons = fixture.lines.filter((l) => l.startsWith('button 1 ')).map((l) => l.split(' ').slice(2, 4).join(','));
    assert.deepEqual(buttons, ['100,200', '970,20']);
    // (Capitals come with the shift key held around them.)
    const typed = fixture.lines
      .filter((l) => l.startsWith('key '))
      .map((l) => l.split(' ')[2])
      .filter((k) => !k.startsWith('Shift'));
    assert.deepEqual(typed, ['h', 'i', 'Return', ...SECRET.split('')]);

    // The person was asked twice; the secret went in through the hidden entry only.
    const questions = fs.readFileSync(path.join(dir, 'questions'), 'utf8');
    assert.match(questions, /Shall I sign in\?/);
    assert.match(questions, /Your PIN, please\n--hide-text/);

    // The page's list shows every step, in order.
    const shown = await page.$$eval('#ai-steps li', (items) => items.map((li) => li.textContent));
    const expected = [
      'click the name field and type hi',
      'press Enter to submit',
      'switch to Display 2',
      'click the second screen',
      'ask: Shall I sign in?',
      'reply: Yes',
      'ask: Your PIN, please',
      'reply: (secret provided)',
      'type the PIN',
      'done',
    ];
    assert.deepEqual(shown.map((t) => t.split(' — ')[0]), expected);
    assert.ok(shown.at(-1).includes('All set.'));

    // An autonomous session outlives its task until it is stopped; it then ends cleanly.
    child.kill('SIGTERM');
    assert.deepEqual(await exited, { code: 0, signal: null });
    const log = fs.readFileSync(path.join(cache, 'pontis-remote', 'pontis-worker.log'), 'utf8');
    assert.match(log, /ai secret provided/);
    for (const [where, text] of [['stderr', stderr], ['worker log', log], ['relay record', JSON.stringify(end)], ['page', shown.join('\n')]]) {
      assert.ok(!text.includes(SECRET), `the secret in the ${where}`);
    }
  } finally {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    await exited;
  }
});
// Relay faults end the task with the error on the operator's page; a gate
// nobody answers rejects the action once its (short) time is up.
test('relay faults and an unanswered gate', async () => {
  const big = 'x'.repeat(10 * 1024);
  const cases = [
    {
      name: '401',
      script: [{ status: 401, body: { error: 'unauthorized' } }],
      error: 'relay /api/v1/ai/computer: 401 {"error":"unauthorized"}',
      statuses: ['error'],
    },
    {
      name: '502 with 10 KiB',
      script: [{ status: 502, raw: big, content_type: 'text/plain' }],
      error: `relay /api/v1/ai/computer: 502 ${'x'.repeat(512)}`,
      statuses: ['error'],
    },
    { name: 'not JSON', script: [{ status: 200, raw: '<html>oops</html>' }], error: /./, statuses: ['error'] },
    {
      // The relay never answers; the worker's test option cuts its 90 s request limit to 3 s.
      name: 'hang past the request limit',
      env: { PONTIS_REMOTE_TEST_RELAY_TIMEOUT_SECONDS: '3' },
      script: [{ stall: true }],
      error: /^Post "[^"]+\/api\/v1\/ai\/computer": .*Client\.Timeout exceeded$/,
      statuses: ['error'],
      atLeastMs: 3000,
    },
    {
      name: 'gate timeout',
      gate_timeout: 2,
      script: [
        { respond: { action: { description: 'press the red button', events: [press('r')], gated: true } } },
        { expect: { equals: { reject: 'Operator rejected: press the red button' } }, respond: { done: true, text: 'gave up' } },
      ],
      statuses: ['gated', 'running', 'done'],
    },
  ];
  for (const c of cases) {
    const { status, body: session } = await svc.api('POST', '/api/ai/sessions', {
      exe: BINARY,
      fps: 5,
      task: `case ${c.name}`,
      safety: 'gate-risky',
      gate_timeout: c.gate_timeout ?? 0,
      script: c.script,
    });
    assert.equal(status, 200, JSON.stringify(session));
    const page = await browser.newPage();
    await page.goto(session.viewer_url);
    await page.waitForFunction(() => window.assistant && window.viewer.state.authed, null, { timeout: 30_000 });
    const from = fixture.lines.length;
    const cache = fs.mkdtempSync(path.join(os.tmpdir(), 'pontis-ai-fault-'));
    const started = Date.now();
    const child = spawn(session.argv[0], session.argv.slice(1), {
      env: { ...process.env, DISPLAY: xvfb.display, HOME: os.tmpdir(), XDG_CACHE_HOME: cache, ...c.env },
      stdio: 'ignore',
    });
    const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
    try {
      const relay = async () => (await svc.api('GET', `/api/ai/sessions/${session.session_id}`)).body;
      const end = await waitFor(async () => {
        const r = await relay();
        return ['error', 'done'].includes(r.statuses.at(-1)) && r;
      }, 60_000, `the end of case ${c.name}`);
      const took = Date.now() - started;
      assert.deepEqual(end.statuses, c.statuses, c.name);
      assert.deepEqual(end.failures, [], c.name);
      if (c.atLeastMs) assert.ok(took >= c.atLeastMs, `${c.name}: ended after ${took} ms`);
      const steps = await waitFor(
        () => page.evaluate(() => (window.assistant.steps.at(-1)?.done || window.assistant.steps.at(-1)?.error ? window.assistant.steps : null)),
        10_000,
        `the last step of case ${c.name} on the page`,
      );
      if (c.error) {
        assert.equal(steps.at(-1).description, 'relay error', c.name);
        if (c.error instanceof RegExp) assert.match(steps.at(-1).error, c.error, c.name);
        else assert.equal(steps.at(-1).error, c.error, c.name);
        // A failed step is not retried: the loop has stopped and asks the relay nothing more.
        await new Promise((r) => setTimeout(r, 1500));
        const after = await relay();
        assert.equal(after.steps, 1, c.name);
        assert.deepEqual(after.statuses, ['error'], c.name);
        assert.equal(after.control_polls, 0, c.name);
        assert.equal(steps.length, 1, c.name);
        const log = fs.readFileSync(path.join(cache, 'pontis-remote', 'pontis-worker.log'), 'utf8');
        assert.match(log, /relay step failed/, c.name);
        assert.ok(session.ai_token && !log.includes(session.ai_token), `${c.name}: the token in the worker log`);
        if (c.env) assert.match(log, /test option: AI relay requests limited/, c.name);
      } else {
        assert.deepEqual(steps.map((s) => s.description), ['press the red button', 'done'], c.name);
        assert.ok(steps[0].gated);
        assert.ok(!fixture.lines.slice(from).some((l) => l.startsWith('key ')), 'the rejected key was pressed');
      }
      // The fault ended the task, not the worker: the session lives on until it is stopped.
      assert.equal(child.exitCode, null, `${c.name}: the worker ended`);
      child.kill('SIGTERM');
      assert.deepEqual(await exited, { code: 0, signal: null }, c.name);
    } finally {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
      await page.close();
    }
  }
});
