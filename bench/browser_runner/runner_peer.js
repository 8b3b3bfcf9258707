'use strict';
// The peer of runner_bench: puppeteer-core drives the same browser executable
// (never a downloaded one) on the same page and times a click followed by an
// accessibility snapshot, and a snapshot alone, 21 times each. Prints
// "peer click_ms=<median> snapshot_ms=<median>".
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const puppeteer = require('puppeteer-core');

const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];

async function timed(n, fn) {
  const times = [];
  for (let i = 0; i < n; i++) {
    const t0 = process.hrtime.bigint();
    await fn();
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  return median(times);
}

async function main() {
  const [url, executablePath, rounds = '21'] = process.argv.slice(2);
  const userDataDir = fs.mkdtempSync(path.join(process.env.XDG_RUNTIME_DIR || os.tmpdir(), 'runner-peer-'));
  const browser = await puppeteer.launch({
    executablePath,
    headless: false,
    pipe: true,
    userDataDir,
    args: ['--ozone-platform=x11', '--password-store=basic', '--no-first-run'],
  });
  try {
    const page = await browser.newPage();
    await page.goto(url, { waitUntil: 'load' });
    const n = Number(rounds);
    const snapshot = await timed(n, () => page.accessibility.snapshot());
    const click = await timed(n, async () => {
      await page.click('#b');
      await page.accessibility.snapshot();
    });
    console.log(`peer click_ms=${click.toFixed(1)} snapshot_ms=${snapshot.toFixed(1)}`);
  } finally {
    await browser.close();
    fs.rmSync(userDataDir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
