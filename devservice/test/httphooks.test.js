'use strict';
// What tests of the agent's HTTP client lean on: the request log as
// received, scripted faults, and HTTPS with a throw-away CA.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const tls = require('node:tls');
const { startService, request } = require('../testkit');

let svc;
before(async () => {
  svc = await startService();
});
after(() => svc.stop());

const PIN = '/api/v1/relay/support-pin';

async function fault(given) {
  const r = await svc.api('POST', '/api/http-faults', given);
  assert.deepEqual(r, { status: 200, body: { ok: true } });
}

test('request log: method, path with query, raw headers in case and order, body bytes', async () => {
  await svc.api('DELETE', '/api/http-log');
  const { body: before } = await svc.api('GET', '/api/http-log');
  assert.deepEqual(before.requests, []);

  const body = Buffer.from('{"label":"Büro"}');
  const headers = [['X-Device-Token', 'tok'], ['content-TYPE', 'application/json'], ['Authorization', 'Bearer abc']];
  await svc.request('POST', '/api/v1/remote-desktop/devices/provision?x=1', { headers, body });
  await svc.api('GET', '/api/health'); // control calls are not logged
  await svc.request('GET', '/login?state=s');

  const { body: log } = await svc.api('GET', `/api/http-log?since=${before.last_seq}`);
  assert.deepEqual(log.requests.map((r) => [r.method, r.path]), [['POST', '/api/v1/remote-desktop/devices/provision?x=1'], ['GET', '/login?state=s']]);
  const [entry] = log.requests;
  const ours = entry.raw_headers.filter(([name]) => headers.some(([n]) => n === name));
  assert.deepEqual(ours, headers);
  assert.equal(entry.body, '{"label":"Büro"}');
  assert.ok(Buffer.from(entry.body_base64, 'base64').equals(body));
  assert.equal(log.last_seq, log.requests[1].seq);
  assert.equal(entry.seq, before.last_seq + 1);

  const { body: filtered } = await svc.api('GET', `/api/http-log?since=${before.last_seq}&path=/login`);
  assert.deepEqual(filtered.requests.map((r) => r.path), ['/login?state=s']);

  // A body over the cap is refused; the log keeps what was read.
  const big = await svc.request('POST', PIN, { body: Buffer.alloc(1536 * 1024, 0x61) });
  assert.deepEqual([big.status, big.json()], [413, { error: 'body_too_large' }]);
  const last = (await svc.api('GET', `/api/http-log?since=${log.last_seq}`)).body.requests.at(-1);
  assert.deepEqual([last.truncated, last.body.length], [true, 1024 * 1024]);
});

test('faults: scripted answers for a method and path, counted', async (t) => {
  await t.test('status, body and content type, the given number of times, whatever the query', async () => {
    await fault({ method: 'POST', path: PIN, status: 500, body: '{"error":"boom"}', times: 2 });
    for (const p of [PIN, `${PIN}?refresh=1`]) {
      const r = await svc.request('POST', p);
      assert.deepEqual([r.status, r.headers['content-type'], r.text], [500, 'application/json', '{"error":"boom"}']);
    }
    assert.equal((await svc.request('POST', PIN)).status, 401, 'used up');
  });

  await t.test('only the same method and the exact path', async () => {
    await fault({ method: 'post', path: PIN, status: 503 });
    assert.equal((await svc.request('GET', PIN)).status, 405);
    assert.equal((await svc.request('POST', `${PIN}/`)).status, 404);
    assert.equal((await svc.request('POST', PIN)).status, 503);
  });

  await t.test('a redirect with a Location header, an HTML error page', async () => {
    await fault({ method: 'GET', path: '/api/v1/account/summary', status: 307, headers: { Location: 'http://127.0.0.1:9/elsewhere' } });
    await fault({ method: 'GET', path: '/api/v1/account/summary', status: 502, body: '<html>bad gateway</html>', content_type: 'text/html' });
    const redirect = await svc.request('GET', '/api/v1/account/summary');
    assert.deepEqual([redirect.status, redirect.headers.location, redirect.text], [307, 'http://127.0.0.1:9/elsewhere', '']);
    const page = await svc.request('GET', '/api/v1/account/summary');
    assert.deepEqual([page.status, page.headers['content-type'], page.text], [502, 'text/html', '<html>bad gateway</html>']);
  });

  await t.test('a delay alone slows the real answer', async () => {
    await fault({ method: 'POST', path: PIN, delay_ms: 300 });
    const t0 = Date.now();
    const r = await svc.request('POST', PIN);
    assert.ok(Date.now() - t0 >= 290, `${Date.now() - t0} ms`);
    assert.equal(r.status, 401);
  });

  await t.test('a stall holds the request until the client gives up', async () => {
    await fault({ method: 'POST', path: PIN, stall: true });
    const ac = new AbortController();
    const stalled = svc.request('POST', PIN, { signal: ac.signal }).then(() => 'answered', (e) => e.name);
    const outcome = await Promise.race([stalled, new Promise((r) => setTimeout(() => r('still waiting'), 500))]);
    assert.equal(outcome, 'still waiting');
    ac.abort();
    assert.equal(await stalled, 'AbortError');
    assert.equal((await svc.request('POST', PIN)).status, 401, 'the next request is answered');
  });

  await t.test('clearing drops pending faults; bad fault specs are refused', async () => {
    await fault({ method: 'POST', path: PIN, status: 500, times: 5 });
    assert.equal((await svc.api('GET', '/api/http-faults')).body.faults.length, 1);
    assert.deepEqual(await svc.api('DELETE', '/api/http-faults'), { status: 200, body: { ok: true } });
    assert.equal((await svc.request('POST', PIN)).status, 401);
    for (const bad of [{ path: PIN, status: 500 }, { method: 'POST', path: 'x', status: 500 }, { method: 'POST', path: PIN }, { method: 'POST', path: PIN, status: 500, times: 0 }]) {
      assert.equal((await svc.api('POST', '/api/http-faults', bad)).status, 400, JSON.stringify(bad));
    }
  });
});

test('--tls: HTTPS and the message queue with a certificate from the printed CA', async () => {
  const secure = await startService(['--tls']);
  try {
    assert.match(secure.url, /^https:\/\/127\.0\.0\.1:\d+$/);
    assert.ok(fs.readFileSync(secure.caFile, 'utf8').includes('BEGIN CERTIFICATE'));
    const { body } = await secure.api('POST', '/api/v1/remote-desktop/devices/provision', { label: 'pc', machine_id: 'tls-1' });
    assert.equal(body.mq, secure.url);
    assert.equal(await secure.mqAuth(body.device_token), 'AUTH_OK');

    await assert.rejects(request(`${secure.url}/api/health`), { code: 'UNABLE_TO_VERIFY_LEAF_SIGNATURE' }, 'not trusted without the CA');
    const sans = await new Promise((resolve, reject) => {
      const s = tls.connect({ host: '127.0.0.1', port: secure.port, ca: secure.ca, servername: 'localhost' }, () => {
        resolve(s.getPeerCertificate().subjectaltname);
        s.end();
      });
      s.on('error', reject);
    });
    assert.equal(sans, 'DNS:localhost, IP Address:127.0.0.1');
  } finally {
    await secure.stop();
  }
  assert.equal(fs.existsSync(secure.caFile), false, 'the throw-away CA goes with the service');

  const wrong = await startService(['--tls-names', 'other.example', '--tls']);
  try {
    await assert.rejects(wrong.request('GET', '/api/health'), { code: 'ERR_TLS_CERT_ALTNAME_INVALID' });
  } finally {
    await wrong.stop();
  }
});
