'use strict';
// The assistant's commands as administrator end to end, through pkexec and a
// polkit of the test's own (polkit_namespace.sh: a rule lets the account
// nobody through unless the command holds DENY): the built agent as an
// autonomous remote-worker, the stand-in's scripted relay, a private Xvfb and
// a scripted dialog that plays the person.

const { before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { BINARY, startService, e2eTest, startXvfb, waitFor } = require('./harness');

const { missing, test } = e2eTest({ programs: [['/usr/bin/pkexec', 'pkexec'], ['/run/dbus/system_bus_socket', 'a system bus (run through polkit_namespace.sh)']] });

const SECRET = 'Zk4p9wQ';

let svc;
let xvfb;
before(async () => {
  if (missing) return;
  assert.notEqual(process.getuid(), 0, 'run through polkit_namespace.sh: never as root');
  xvfb = await startXvfb(1024, 768);
  svc = await startService();
});
after(async () => {
  await svc?.stop().catch(() => {});
  xvfb?.child.kill('SIGTERM');
});

const elevated = (command) => ({ exec: { command, shell: 'powershell', gate: 'auto', elevated: true } });

test('as administrator: approved through pkexec, refused by polkit, never with a secret', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pontis-ai-elev-'));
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
  const never = { absent_text: [SECRET] };
  const script = [
    { expect: { equals: { can_elevate: true } }, respond: elevated('id -u') },
    { expect: { contains: { exec_result: '"elevated":true' }, ...never }, respond: elevated('echo "[$PONTIS_ELEVATED_TEST_SECRET]"') },
    { expect: { contains: { exec_result: '"stdout":"[]\\n"' } }, respond: elevated('echo DENY') },
    { expect: { equals: { exec_result: '{"denied":true,"reason":"the person declined the administrator prompt"}' } }, respond: { ask: { kind: 'secret', question: 'PIN?', secret_name: 'PIN' } } },
    { expect: { equals: { secret_names: ['PIN'] } }, respond: elevated('echo "$PIN"') },
    { expect: { equals: { exec_result: `{"error":"secrets can't be passed to a command run as administrator"}` }, ...never }, respond: { done: true, text: 'ok' } },
  ];
  const { status, body: session } = await svc.api('POST', '/api/ai/sessions', { exe: BINARY, fps: 5, task: 'as root', script });
  assert.equal(status, 200, JSON.stringify(session));
  const cache = path.join(dir, 'cache');
  const child = spawn(session.argv[0], session.argv.slice(1), {
    env: { ...process.env, DISPLAY: xvfb.display, PATH: `${bin}:${process.env.PATH}`, HOME: dir, XDG_CACHE_HOME: cache, PONTIS_ELEVATED_TEST_SECRET: 'env-must-not-pass' },
    stdio: 'ignore',
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  try {
    const end = await waitFor(async () => {
      const r = (await svc.api('GET', `/api/ai/sessions/${session.session_id}`)).body;
      return ['done', 'error'].includes(r.statuses.at(-1)) && r;
    }, 90_000, 'the end of the task');
    assert.deepEqual(end.failures, [], JSON.stringify(end.requests.map((r) => r.exec_result)));
    assert.deepEqual(end.statuses, ['done']);
    const root = JSON.parse(end.requests[1].exec_result);
    assert.deepEqual({ ...root, duration_ms: 0 }, { duration_ms: 0, elevated: true, error: '', exit_code: 0, stderr: '', stdout: '0\n', truncated: false });

    // Our own question came before each pkexec run; none for the command naming a secret.
    const dialogs = fs.readFileSync(path.join(dir, 'dialogs'), 'utf8').split('--- dialog\n').filter(Boolean);
    const asked = dialogs.filter((d) => d.includes('--question\n')).map((d) => d.match(/as administrator:\n\n(.*)$/m)?.[1]);
    assert.deepEqual(asked, ['id -u', 'echo "[$PONTIS_ELEVATED_TEST_SECRET]"', 'echo DENY']);

    child.kill('SIGTERM');
    await exited;
    const log = fs.readFileSync(path.join(cache, 'pontis-remote', 'pontis-worker.log'), 'utf8');
    assert.match(log, /msg=overlay session=\S+ line="\$ \(as administrator\) id -u"/);
    assert.match(log, /msg="ai exec \(elevated\) ended" session=\S+ decision=approved/);
    assert.match(log, /msg="ai exec \(elevated\) ended" session=\S+ decision=declined/);
    assert.match(log, /msg="ai exec \(elevated\) ended" session=\S+ decision=blocked/);
    assert.ok(!log.includes(SECRET));
  } finally {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    await exited;
  }
});
