'use strict';
// Pieces shared by the end-to-end tests and the worker benchmark: a private
// Xvfb, the X fixture, the worker as a child process, bounded polling.

const { spawn } = require('node:child_process');
const readline = require('node:readline');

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

module.exports = { startXvfb, startFixture, startWorker, waitFor, stopChild };
