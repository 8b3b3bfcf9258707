'use strict';
// Pieces shared by the end-to-end tests and the worker benchmark: their
// prerequisites, a private Xvfb, the X fixture and its colours, the worker as
// a child process, the viewer page's pixels, bounded polling.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');

const REPO = process.env.PONTIS_SOURCE_DIR || path.resolve(__dirname, '../..');
const BINARY = process.env.PONTIS_BINARY;
const FIXTURE = process.env.PONTIS_X_FIXTURE;
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const { startService, testNeeding } = require(path.join(REPO, 'devservice/testkit'));
const { chromium } = require(path.join(REPO, 'devservice/node_modules/playwright-core'));

// The test function of a script that needs the built binary, the X fixture,
// Chromium, Xvfb and the given [path, name] pairs; without them each test
// fails with what is missing (or is skipped with PONTIS_ALLOW_SKIP=1).
function e2eTest({ needsRoot = false, programs = [] } = {}) {
  const required = [
    [BINARY, 'PONTIS_BINARY'],
    [FIXTURE, 'PONTIS_X_FIXTURE'],
    [CHROMIUM, 'chromium'],
    ['/usr/bin/Xvfb', 'Xvfb'],
    ...programs,
  ];
  const missing =
    needsRoot && process.getuid() !== 0 ? 'root' : required.find(([p]) => !p || !fs.existsSync(p))?.[1];
  return { missing, test: testNeeding(missing) };
}

// The colour the viewer page drew at a fraction of its frame's size.
function pixel(page, fx, fy) {
  return page.evaluate(
    ([fx, fy]) => {
      const c = document.getElementById('screen');
      const [x, y] = [Math.floor(c.width * fx), Math.floor(c.height * fy)];
      return [...c.getContext('2d').getImageData(x, y, 1, 1).data.slice(0, 3)];
    },
    [fx, fy],
  );
}

function near(rgb, want, tol = 40) {
  return rgb.every((v, i) => Math.abs(v - want[i]) <= tol);
}

// The X fixture's colours.
const RED = [230, 20, 20];
const GREEN = [20, 200, 20];
const BLUE = [20, 20, 230];
const YELLOW = [230, 230, 20];

function startXvfb(width = 1920, height = 1080) {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-noreset', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  return new Promise((resolve, reject) => {
    let buf = '';
    child.stdio[3].on('data', (d) => {
      buf += d;
      if (buf.includes('\n')) resolve({ child, display: `:${buf.trim()}` });
    });
    child.once('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
}

// The fixture: its output lines are collected; resolves once it is drawn
// ("ready"), at once for the animation, which prints nothing.
function startFixture(bin, display, mode = '') {
  const child = spawn(bin, mode ? [mode] : [], {
    env: { ...process.env, DISPLAY: display },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const lines = [];
  const rl = readline.createInterface({ input: child.stdout });
  return new Promise((resolve, reject) => {
    rl.on('line', (l) => {
      lines.push(l);
      if (l === 'ready') resolve({ child, lines });
    });
    child.once('exit', (code) => reject(new Error(`fixture exited with ${code}`)));
    if (mode === 'animate') setTimeout(() => resolve({ child, lines }), 300);
  });
}

function startWorker(argv, display) {
  const child = spawn(argv[0], argv.slice(1), {
    env: { ...process.env, DISPLAY: display },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) =>
    child.once('exit', (code, signal) => resolve({ code, signal, at: Date.now(), stderr })),
  );
  return { child, exited };
}

async function waitFor(cond, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function stopChild(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  child.kill('SIGTERM');
  return new Promise((resolve) => child.once('exit', resolve));
}

module.exports = {
  BINARY,
  FIXTURE,
  CHROMIUM,
  startService,
  chromium,
  e2eTest,
  pixel,
  near,
  RED,
  GREEN,
  BLUE,
  YELLOW,
  startXvfb,
  startFixture,
  startWorker,
  waitFor,
  stopChild,
};
