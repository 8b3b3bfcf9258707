'use strict';
// The peer of outline_bench: puppeteer-core drives the same browser
// executable (never a downloaded one) and times page.accessibility.snapshot()
// on the same page. Prints "peer median_ms=<n>".
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const puppeteer = require('puppeteer-core');

async function main() {
  const [url, executablePath] = process.argv.slice(2);
  const userDataDir = fs.mkdtempSync(path.join(process.env.XDG_RUNTIME_DIR || os.tmpdir(), 'outline-peer-'));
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
    const times = [];
    for (let i = 0; i < 3; i++) {
      const t0 = process.hrtime.bigint();
      await page.accessibility.snapshot();
      times.push(Number(process.hrtime.bigint() - t0) / 1e6);
    }
    times.sort((a, b) => a - b);
    console.log(`peer median_ms=${times[1].toFixed(1)}`);
  } finally {
    await browser.close();
    fs.rmSync(userDataDir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
