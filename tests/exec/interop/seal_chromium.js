'use strict';
// Seals each value in Debian's Chromium with WebCrypto, on a page served from
// loopback (a secure context). Run it as an unprivileged account: the browser
// keeps its sandbox.
//   node seal_chromium.js PUBLIC_KEY_B64 SESSION_ID VALUE_B64...
// prints a JSON array of {epk, iv, ct}.
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const REPO = process.env.PONTIS_SOURCE_DIR || path.resolve(__dirname, '../../..');
const { chromium } = require(path.join(REPO, 'devservice/node_modules/playwright-core'));
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';

async function main() {
  const [publicB64, session, ...values] = process.argv.slice(2);
  // The viewer page's own sealing code, as the page serves it.
  const script = fs.readFileSync(path.join(REPO, 'devservice/viewer/seal.js'), 'utf8');
  const server = http.createServer((req, res) => {
    if (req.url === '/seal.js') {
      res.writeHead(200, { 'content-type': 'text/javascript' }).end(script);
    } else {
      res.writeHead(200, { 'content-type': 'text/html' }).end('<!doctype html><script src="/seal.js"></script>');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const browser = await chromium.launch({ executablePath: CHROMIUM, timeout: 60000 });
  try {
    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    const sealed = await page.evaluate(
      async ([pub, sess, vals]) => {
        const out = [];
        for (const v of vals) out.push(await pontisSeal(pub, sess, Uint8Array.from(atob(v), (c) => c.charCodeAt(0))));
        return out;
      },
      [publicB64, session, values],
    );
    process.stdout.write(JSON.stringify(sealed));
  } finally {
    await browser.close();
    server.close();
  }
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e) + '\n');
  process.exit(1);
});
