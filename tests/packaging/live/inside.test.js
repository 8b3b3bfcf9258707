'use strict';
// Runs as root inside the throw-away container that live_systemd_test.sh
// boots: systemd is process 1 there, logind and D-Bus run, and the root file
// system is a copy-on-write layer over the machine's. Installs the .deb,
// opens logind sessions for two test accounts, each with an Xvfb of its own,
// refuses a connect that needs consent while the first person's screen is
// locked, serves a connect from the stand-in end to end, switches sessions,
// stops the service and purges the package.

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');

const REPO = process.env.PONTIS_SOURCE_DIR;
const DEB = process.env.PONTIS_LIVE_DEB;
const { startService } = require(path.join(REPO, 'devservice/testkit'));
const { io } = require(path.join(REPO, 'devservice/node_modules/socket.io-client'));

const STATE = '/var/lib/pontis-remote';
const UNIT = 'pontis-remote.service';
const SESSION_HELPER = path.join(__dirname, 'logind_session.py');
// Where the scripted dialog reports; /var/tmp is the container's own tmpfs.
const REPORTS = '/var/tmp/pontis-live';
// Set-user-id copies of id and touch: what a program started as the person
// gains through the set-user-id bit (passwd and sudo need the same).
const SUID_PROBE = '/usr/local/bin/pontis-live-suid-id';
const SUID_TOUCH = '/usr/local/bin/pontis-live-suid-touch';
const PEOPLE = [
  { name: 'pontislive1', display: ':7', colour: [230, 20, 20] },
  { name: 'pontislive2', display: ':8', colour: [20, 20, 230] },
];

function run(argv, opts = {}) {
  const r = spawnSync(argv[0], argv.slice(1), { encoding: 'utf8', timeout: 60_000, ...opts });
  return { status: r.status, out: `${r.stdout ?? ''}${r.stderr ?? ''}`.trim(), stdout: (r.stdout ?? '').trim() };
}

function must(argv, opts) {
  const r = run(argv, opts);
  assert.equal(r.status, 0, `${argv.join(' ')}: ${r.out}`);
  return r.stdout;
}

async function waitFor(cond, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

function pids() {
  return fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p)).map(Number);
}

function readProc(pid, file) {
  try {
    return fs.readFileSync(`/proc/${pid}/${file}`, 'utf8');
  } catch {
    return '';
  }
}

function exeOf(pid) {
  try {
    return fs.readlinkSync(`/proc/${pid}/exe`);
  } catch {
    return '';
  }
}

function statusField(pid, name) {
  const line = readProc(pid, 'status').split('\n').find((l) => l.startsWith(`${name}:`));
  return line ? line.slice(name.length + 1).trim() : '';
}

// Processes of the installed binary, by executable (a deleted one included).
function agentProcesses() {
  return pids().filter((p) => exeOf(p).startsWith('/usr/bin/pontis-remote'));
}

function workersOf(sessionId) {
  return agentProcesses().filter((p) => {
    const argv = readProc(p, 'cmdline').split('\0');
    return argv.includes('remote-worker') && argv.includes(sessionId);
  });
}

// What the service and the workers said, for a failure's message.
function diagnostics() {
  const logs = PEOPLE.flatMap((who) => [`/home/${who.name}/.cache/pontis-remote/pontis-worker.log`]).concat(['/tmp/pontis-remote/pontis-worker.log']);
  const workerLogs = logs.filter((f) => fs.existsSync(f)).map((f) => `--- ${f}\n${fs.readFileSync(f, 'utf8').split('\n').slice(-40).join('\n')}`);
  return [`--- service log\n${serviceLog().split('\n').slice(-40).join('\n')}`, ...workerLogs].join('\n');
}

function serviceLog() {
  try {
    return fs.readFileSync(path.join(STATE, 'pontis-remote.log'), 'utf8');
  } catch {
    return '(no log)';
  }
}

function sessionProperty(id, prop) {
  return must(['loginctl', 'show-session', id, '-p', prop, '--value']);
}

// What a desktop's locker does when it locks or unlocks the screen: the
// session's owner sets the session's LockedHint over the system bus.
function setLocked(who, sessionId, locked) {
  const reply = must(['busctl', 'call', '--json=short', 'org.freedesktop.login1', '/org/freedesktop/login1',
    'org.freedesktop.login1.Manager', 'GetSession', 's', sessionId]);
  const object = JSON.parse(reply).data[0];
  must(['runuser', '-u', who.name, '--', 'busctl', 'call', 'org.freedesktop.login1', object,
    'org.freedesktop.login1.Session', 'SetLockedHint', 'b', String(locked)]);
  assert.equal(sessionProperty(sessionId, 'LockedHint'), locked ? 'yes' : 'no');
}

// A logind session of `who` whose program is an Xvfb painted in the person's colour.
async function openSession(who, unit) {
  const cookie = crypto.randomBytes(16).toString('hex');
  const hex = (c) => c.map((v) => v.toString(16).padStart(2, '0')).join('');
  const script =
    `xauth -q add ${who.display} . ${cookie} && ` +
    `exec Xvfb ${who.display} -auth "$XAUTHORITY" -screen 0 1280x800x24 -nolisten tcp -noreset`;
  must(['systemd-run', '--quiet', `--unit=${unit}`, '--collect', '/usr/bin/python3', SESSION_HELPER, who.name, 'x11',
    'seat0', '0', who.display, '--', '/bin/sh', '-c', script]);
  const n = who.display.slice(1);
  await waitFor(() => fs.existsSync(`/tmp/.X11-unix/X${n}`), 30_000, `the Xvfb of ${who.name}`);
  const home = `/home/${who.name}`;
  const xenv = { ...process.env, DISPLAY: who.display, XAUTHORITY: `${home}/.Xauthority` };
  await waitFor(() => run(['runuser', '-u', who.name, '--', 'xsetroot', '-solid', `#${hex(who.colour)}`], { env: xenv }).status === 0,
    10_000, `painting the screen of ${who.name}`);
  const list = JSON.parse(must(['loginctl', 'list-sessions', '-o', 'json']));
  const mine = list.filter((s) => s.user === who.name);
  assert.equal(mine.length, 1, `one logind session of ${who.name}: ${JSON.stringify(list)}`);
  return mine[0].session;
}

// The viewer's side of the relay: the JPEG of the session's first frame
// (binary, or base64 until the worker has seen the viewer's hello).
function firstFrame(svc, sessionId, ticket) {
  const socket = io(`${svc.url}/remote`, { transports: ['websocket'], forceNew: true, reconnection: false });
  const frame = new Promise((resolve, reject) => {
    socket.on('connect', () => socket.emit('auth', { ticket, role: 'viewer', session_id: sessionId }));
    socket.on('auth_ok', () => socket.emit('viewer.hello', { session_id: sessionId, binary_frames: true }));
    socket.on('auth_error', (e) => reject(new Error(`viewer auth: ${JSON.stringify(e)}`)));
    socket.on('frame', (arg) => {
      if (arg && typeof arg.frame === 'string') return resolve(Buffer.from(arg.frame, 'base64'));
      const b = Buffer.isBuffer(arg) ? arg : ArrayBuffer.isView(arg) || arg instanceof ArrayBuffer ? Buffer.from(arg) : null;
      if (b && b.length > 8 && b[0] === 0x54 && b[1] === 0x01) resolve(b.subarray(8));
    });
  });
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no frame reached the viewer\n${diagnostics()}`)), 60_000);
  });
  return Promise.race([frame, timeout]).finally(() => {
    clearTimeout(timer);
    socket.disconnect();
  });
}

// The JPEG's mean colour (ffmpeg scales it to one pixel).
function meanColour(jpeg) {
  const r = spawnSync('ffmpeg', ['-v', 'error', '-f', 'jpeg_pipe', '-i', '-', '-vf', 'scale=1:1', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], {
    input: jpeg,
    timeout: 30_000,
  });
  assert.equal(r.status, 0, `ffmpeg: ${r.stderr}`);
  return [...r.stdout.subarray(0, 3)];
}

function near(rgb, want, tol = 40) {
  return rgb.length === 3 && rgb.every((v, i) => Math.abs(v - want[i]) <= tol);
}

// The dialog reports of one account, four lines a question: "uid display
// xauthority", then what it could do there (write in the home directory, gain
// root through a set-user-id program, and so change the system's files).
function reports(who) {
  try {
    return fs.readFileSync(path.join(REPORTS, who.name), 'utf8').trim().split('\n');
  } catch {
    return [];
  }
}

function accountsFiles() {
  return ['/etc/passwd', '/etc/group', '/etc/shadow', '/etc/gshadow'].map((f) => fs.readFileSync(f, 'utf8')).join('\n');
}

after(() => {
  // The container is thrown away anyway; this keeps a failed run readable.
  for (const unit of ['pontis-live-session1', 'pontis-live-session2']) run(['systemctl', 'stop', unit]);
});

test('the installed package serves a connect in the person\'s logind session and leaves nothing behind', async (t) => {
  assert.equal(process.getuid(), 0, 'runs as root');
  assert.ok(fs.existsSync('/run/systemd/system'), 'systemd runs here');
  assert.ok(DEB && fs.existsSync(DEB), `the package: ${DEB}`);
  assert.equal(readProc(1, 'comm').trim(), 'systemd', 'systemd is process 1');

  for (const who of PEOPLE) must(['useradd', '--create-home', '--shell', '/bin/bash', who.name]);
  for (const who of PEOPLE) {
    who.uid = Number(must(['id', '-u', who.name]));
    who.gid = Number(must(['id', '-g', who.name]));
  }
  const accountsBefore = accountsFiles();

  // The person's answer, first on the service's search path: who was asked and
  // where, then whether a program started as the person could write in their
  // home and gain root through a set-user-id program.
  fs.copyFileSync('/usr/bin/id', SUID_PROBE);
  fs.copyFileSync('/usr/bin/touch', SUID_TOUCH);
  for (const probe of [SUID_PROBE, SUID_TOUCH]) fs.chmodSync(probe, 0o4755);
  assert.match(run(['runuser', '-u', PEOPLE[0].name, '--', SUID_PROBE]).stdout, /euid=0\(/, 'the probe works outside the service');
  fs.mkdirSync(REPORTS, { mode: 0o1777, recursive: true });
  fs.chmodSync(REPORTS, 0o1777);
  fs.writeFileSync(
    '/usr/local/bin/zenity',
    `#!/bin/sh
me=$(id -un)
home=$(getent passwd "$me" | cut -d: -f6)
out=${REPORTS}/$me
echo "$(id -u) $DISPLAY $XAUTHORITY" >> "$out"
if echo x > "$home/pontis-live-wrote" && [ -s "$home/pontis-live-wrote" ]; then echo "home writable" >> "$out"; else echo "home not writable" >> "$out"; fi
echo "set-user-id: $(${SUID_PROBE} 2>&1)" >> "$out"
if ${SUID_TOUCH} "/etc/pontis-live-$me" 2>/dev/null; then echo "system files writable" >> "$out"; else echo "system files not writable" >> "$out"; fi
exit 0
`,
    { mode: 0o755 },
  );

  const svc = await startService([]);
  t.after(() => svc.stop().catch(() => {}));
  fs.mkdirSync(STATE, { mode: 0o700, recursive: true });
  // Owner-signed connects are served without a question (the keys of the stand-in's operator).
  const { body: keys } = await svc.api('GET', '/api/owner-keys');
  const keyLines = Object.entries(keys.command_keys).map(([id, k]) => `    ${id}: "${k}"\n`).join('');
  fs.writeFileSync(path.join(STATE, 'pontis-remote.yaml'), `serverurl: ${svc.url}\nsecurity:\n  command_keys:\n${keyLines}`, {
    mode: 0o600,
  });

  // An image-building machine forbids maintainer scripts to start services
  // (policy-rc.d); an installed desktop does not.
  fs.rmSync('/usr/sbin/policy-rc.d', { force: true });
  const started = Date.now();
  must(['dpkg', '-i', DEB], { timeout: 120_000 });
  const packaged = must(['dpkg-query', '-L', 'pontis-remote']).split('\n').filter((f) => f.startsWith('/') && fs.statSync(f).isFile());
  assert.ok(packaged.includes('/usr/bin/pontis-remote'), packaged.join(' '));
  await waitFor(() => run(['systemctl', 'is-active', UNIT]).stdout === 'active', 60_000, 'the unit to start');
  const status = run(['systemctl', 'status', '--no-pager', UNIT]);
  assert.equal(status.status, 0, status.out);
  assert.match(status.out, /Active: active \(running\)/);
  const mainPid = Number(must(['systemctl', 'show', '-p', 'MainPID', '--value', UNIT]));
  assert.equal(exeOf(mainPid), '/usr/bin/pontis-remote');
  t.diagnostic(`installed and active in ${Date.now() - started} ms`);
  const exposure = run(['systemd-analyze', 'security', '--no-pager', UNIT]).out.split('\n').find((l) => l.includes('Overall exposure'));
  t.diagnostic(exposure ?? 'systemd-analyze security gave no overall exposure');

  // The first person logs in: the seat's active session.
  const [alice, bob] = PEOPLE;
  const s1 = await openSession(alice, 'pontis-live-session1');
  assert.equal(sessionProperty(s1, 'Type'), 'x11');
  assert.equal(sessionProperty(s1, 'Display'), alice.display);
  assert.equal(sessionProperty(s1, 'Active'), 'yes');
  assert.equal(must(['loginctl', 'show-seat', 'seat0', '-p', 'ActiveSession', '--value']), s1);
  const xvfb = pids().filter((p) => exeOf(p) === '/usr/bin/Xvfb' && readProc(p, 'cmdline').split('\0').includes(alice.display));
  assert.equal(xvfb.length, 1, 'the Xvfb of the first session');
  assert.equal(statusField(xvfb[0], 'Uid').split(/\s+/)[0], String(alice.uid), 'the Xvfb runs as the person');
  assert.equal(must(['loginctl', 'show-session', s1, '-p', 'Leader', '--value']), String(xvfb[0]));

  const device = await waitFor(
    async () => (await svc.api('GET', '/api/devices')).body.devices?.find((d) => d.presence),
    60_000,
    'the service to come online',
  ).catch((e) => assert.fail(`${e.message}\n${serviceLog()}`));

  // The person's screen is locked: a connect that needs their consent is
  // refused at once, with the reason in the log, and no question waits on a
  // screen nobody can answer (the scripted dialog would have said yes).
  setLocked(alice, s1, true);
  const lockedAt = Date.now();
  const { body: refused } = await svc.api('POST', `/api/devices/${device.record_id}/connect`, { wait_s: 60 });
  const refusedIn = Date.now() - lockedAt;
  assert.equal(refused.outcome, 'rejected', `${JSON.stringify(refused)}\n${serviceLog()}`);
  assert.ok(refusedIn < 15_000, `refused after ${refusedIn} ms`);
  assert.deepEqual(reports(alice), [], 'the person was asked on a locked screen');
  const reason = serviceLog()
    .split('\n')
    .find((l) => l.includes('connect refused without asking') && l.includes(refused.session_id));
  assert.match(reason ?? '', /the screen of the person's session is locked/, serviceLog());
  t.diagnostic(`refused in ${refusedIn} ms while the screen was locked`);
  assert.deepEqual(workersOf(refused.session_id), []);
  // The lock changes only who can be asked: an owner-signed connect is served
  // as before, and the next connect supersedes it.
  const { body: unattended } = await svc.api('POST', `/api/devices/${device.record_id}/connect`, {
    owner: true,
    signed: true,
    wait_s: 60,
  });
  assert.equal(unattended.outcome, 'accepted', `${JSON.stringify(unattended)}\n${serviceLog()}`);
  await waitFor(() => workersOf(unattended.session_id).length === 1, 30_000, 'the worker of the owner-signed connect');
  assert.deepEqual(reports(alice), [], 'an owner-signed connect asked');
  // Unlocked, the next connect asks again.
  setLocked(alice, s1, false);

  // A supporter connects: the person is asked in their session, says yes, and is served.
  const { body: conn } = await svc.api('POST', `/api/devices/${device.record_id}/connect`, { wait_s: 60 });
  assert.equal(conn.outcome, 'accepted', `${JSON.stringify(conn)}\n${serviceLog()}`);
  await waitFor(() => workersOf(unattended.session_id).length === 0, 30_000, 'the superseded worker to end');
  const asked = reports(alice);
  assert.equal(asked[0], `${alice.uid} ${alice.display} /home/${alice.name}/.Xauthority`, asked.join('\n'));
  assert.equal(asked.length, 4, asked.join('\n'));
  assert.equal(asked[1], 'home writable', 'a program started as the person writes in their home');
  // The real user is the person's, the effective one root: the bit took effect.
  assert.match(asked[2], new RegExp(`^set-user-id: uid=${alice.uid}\\(${alice.name}\\) .*euid=0\\(root\\)`), asked.join('\n'));
  assert.equal(asked[3], 'system files writable', 'a set-user-id program changes the system as passwd would');
  assert.equal(fs.statSync(`/home/${alice.name}/pontis-live-wrote`).uid, alice.uid);
  assert.equal(fs.statSync(`/etc/pontis-live-${alice.name}`).uid, 0);

  const frame = await firstFrame(svc, conn.session_id, conn.viewer_ticket);
  const colour = meanColour(frame);
  assert.ok(near(colour, alice.colour), `the viewer shows the first person's screen: ${colour}`);

  const workers = workersOf(conn.session_id);
  assert.equal(workers.length, 1, 'one worker');
  const worker = workers[0];
  assert.deepEqual(statusField(worker, 'Uid').split(/\s+/), Array(4).fill(String(alice.uid)), 'the worker runs as the person');
  assert.deepEqual(statusField(worker, 'Gid').split(/\s+/), Array(4).fill(String(alice.gid)));
  const workerEnv = readProc(worker, 'environ').split('\0');
  assert.ok(workerEnv.includes(`DISPLAY=${alice.display}`), workerEnv.join(' '));
  const xauth = workerEnv.find((kv) => kv.startsWith('XAUTHORITY='))?.slice('XAUTHORITY='.length);
  assert.ok(xauth, 'the worker has an X authority');
  assert.equal(fs.statSync(xauth).uid, alice.uid, `${xauth} belongs to the person`);
  // What the worker starts for the supporter inherits this: set-user-id
  // programs keep working.
  assert.equal(statusField(worker, 'NoNewPrivs'), '0');
  assert.equal(statusField(worker, 'CapBnd'), statusField(xvfb[0], 'CapBnd'), "the worker's capability bound is the session's");

  // A second account logs in and its session comes to the front: the worker ends.
  const s2 = await openSession(bob, 'pontis-live-session2');
  assert.equal(must(['loginctl', 'show-seat', 'seat0', '-p', 'ActiveSession', '--value']), s2);
  await waitFor(() => workersOf(conn.session_id).length === 0, 30_000, 'the worker to end after the switch').catch((e) =>
    assert.fail(`${e.message}\n${serviceLog()}`),
  );
  await waitFor(() => serviceLog().includes('the graphical session changed; ending the session'), 10_000, 'the log line');

  // The next connect is asked and served in the second person's session.
  const { body: conn2 } = await svc.api('POST', `/api/devices/${device.record_id}/connect`, { wait_s: 60 });
  assert.equal(conn2.outcome, 'accepted', `${JSON.stringify(conn2)}\n${serviceLog()}`);
  assert.equal(reports(bob)[0], `${bob.uid} ${bob.display} /home/${bob.name}/.Xauthority`);
  assert.equal(reports(alice).length, 4, 'the first person was not asked again');
  const colour2 = meanColour(await firstFrame(svc, conn2.session_id, conn2.viewer_ticket));
  assert.ok(near(colour2, bob.colour), `the viewer shows the second person's screen: ${colour2}`);
  const [worker2] = workersOf(conn2.session_id);
  assert.ok(worker2, 'a worker for the second connect');
  assert.equal(statusField(worker2, 'Uid').split(/\s+/)[0], String(bob.uid));

  // Stopping the unit ends the service and its worker, with nothing left over.
  const stopAt = Date.now();
  must(['systemctl', 'stop', UNIT]);
  t.diagnostic(`systemctl stop took ${Date.now() - stopAt} ms`);
  assert.notEqual(run(['systemctl', 'is-active', UNIT]).stdout, 'active');
  assert.deepEqual(agentProcesses(), [], 'processes of the agent after the stop');
  assert.equal(must(['systemctl', 'show', '-p', 'ControlGroup', '--value', UNIT]), '');

  // Purging removes every file, unit and link, and adds or leaves no account.
  must(['dpkg', '--purge', 'pontis-remote'], { timeout: 120_000 });
  const left = [
    ...packaged,
    STATE,
    '/run/pontis-remote',
    '/etc/systemd/system/pontis-remote.service',
    '/etc/systemd/system/multi-user.target.wants/pontis-remote.service',
    '/var/lib/systemd/deb-systemd-helper-enabled/pontis-remote.service.dsh-also',
    '/var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants/pontis-remote.service',
    '/var/lib/systemd/deb-systemd-helper-masked/pontis-remote.service',
  ].filter((f) => {
    try {
      fs.lstatSync(f);
      return true;
    } catch {
      return false;
    }
  });
  assert.deepEqual(left, [], 'left by the purge');
  assert.equal(run(['dpkg-query', '-W', 'pontis-remote']).status, 1, 'dpkg still knows the package');
  assert.equal(run(['systemctl', 'list-unit-files', '--no-legend', 'pontis-remote*']).stdout, '', 'a unit file is still known');
  assert.equal(must(['systemctl', 'show', '-p', 'LoadState', '--value', UNIT]), 'not-found');
  assert.equal(accountsFiles(), accountsBefore, 'the accounts changed');
  assert.deepEqual(agentProcesses(), []);
});
