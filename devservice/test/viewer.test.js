'use strict';
// The viewer page and the device list in Chromium against a scripted agent
// (socket.io-client).

const { before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { startService, next, deviceAgent, testNeeding } = require('../testkit');

const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const haveChromium = fs.existsSync(CHROMIUM);
const test = testNeeding(!haveChromium && `a browser at ${CHROMIUM}`);

let svc;
let browser;
before(async () => {
  if (!haveChromium) return;
  const { chromium } = require('playwright-core');
  svc = await startService();
  browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox'] });
});
after(async () => {
  await browser?.close();
  await svc?.stop();
});

function frameHeader(seq, monitor) {
  const h = Buffer.alloc(8);
  h[0] = 0x54;
  h[1] = 0x01;
  h.writeUInt32BE(seq, 2);
  h[6] = monitor;
  return h;
}

test('viewer page: frames, input and leaving', async () => {
  const { body: session } = await svc.api('POST', '/api/sessions', {});
  const agent = await svc.connect('/remote');
  try {
    agent.emit('auth', { ticket: session.agent_ticket, role: 'agent', session_id: session.session_id });
    await next(agent, 'auth_ok');

    const page = await browser.newPage();
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(e.message));
    const hello = next(agent, 'viewer.hello', 10_000);
    await page.goto(session.viewer_url);
    assert.deepEqual(await hello, { session_id: session.session_id, cursor_echo: false, binary_frames: true });
    // The spent ticket is dropped from the address, so a reload mints a new one.
    assert.doesNotMatch(await page.evaluate(() => location.search), /ticket=/);

    // A 320×200 JPEG made by the browser itself.
    const jpeg = Buffer.from(
      await page.evaluate(async () => {
        const c = new OffscreenCanvas(320, 200);
        const g = c.getContext('2d');
        g.fillStyle = '#c33';
        g.fillRect(0, 0, 320, 200);
        const blob = await c.convertToBlob({ type: 'image/jpeg' });
        return [...new Uint8Array(await blob.arrayBuffer())];
      }),
    );

    agent.emit('frame', Buffer.concat([frameHeader(258, 1), jpeg]));
    await page.waitForFunction(() => window.viewerStats.drawn === 1);
    let stats = await page.evaluate(() => ({ ...window.viewerStats }));
    assert.equal(stats.lastFrameSeq, 258);
    assert.equal(stats.monitor, 1);
    assert.equal(stats.frameW, 320);
    assert.equal(stats.path, 'relay');

    agent.emit('frame', { session_id: session.session_id, frame: jpeg.toString('base64'), monitor: 2 });
    await page.waitForFunction(() => window.viewerStats.drawn === 2);
    stats = await page.evaluate(() => ({ ...window.viewerStats }));
    assert.equal(stats.base64Frames, 1);
    assert.equal(stats.monitor, 2);
    assert.match(await page.textContent('#status'), /path: relay/);

    // A press released in place is one click, in frame pixels.
    const box = await page.locator('#screen').boundingBox();
    const click = next(agent, 'input.mouse');
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 4);
    const firstMove = await click;
    assert.equal(firstMove.type, 'move');
    const clicked = new Promise((resolve) => {
      const h = (m) => m.type !== 'move' && (agent.off('input.mouse', h), resolve(m));
      agent.on('input.mouse', h);
    });
    await page.mouse.down();
    await page.mouse.up();
    assert.deepEqual(await clicked, { session_id: session.session_id, x: 160, y: 50, button: 'left', type: 'click', monitor: 2, frame_w: 320 });

    // A drag is down … up; the wheel goes in whole lines, positive = up.
    const presses = [];
    agent.on('input.mouse', (m) => m.type !== 'move' && presses.push([m.type, m.x, m.y, m.delta]));
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 2 + 40, box.y + box.height / 4, { steps: 4 });
    await page.mouse.up();
    await page.mouse.wheel(0, 300);
    for (let i = 0; i < 100 && presses.length < 3; i++) await new Promise((r) => setTimeout(r, 20));
    assert.deepEqual(presses, [
      ['down', 160, 50, undefined],
      ['up', 200, 50, undefined],
      ['scroll', 200, 50, -3],
    ]);

    const keys = [];
    agent.on('input.keyboard', (k) => keys.push([k.key, k.type]));
    await page.keyboard.press('Shift+A');
    await page.keyboard.press('Enter');
    for (let i = 0; i < 100 && keys.length < 6; i++) await new Promise((r) => setTimeout(r, 20));
    assert.deepEqual(keys, [
      ['shift', 'down'],
      ['A', 'down'],
      ['A', 'up'],
      ['shift', 'up'],
      ['enter', 'down'],
      ['enter', 'up'],
    ]);

    const width = next(agent, 'remote.setmaxwidth');
    await page.selectOption('#width', '1024');
    assert.deepEqual(await width, { session_id: session.session_id, max_width: 1024, auto: false });
    const monitor = next(agent, 'remote.setmonitor');
    await page.selectOption('#monitor', '0');
    assert.deepEqual(await monitor, { session_id: session.session_id, monitor: 0 });

    const bye = next(agent, 'viewer.bye');
    await page.click('#leave');
    assert.deepEqual(await bye, { session_id: session.session_id });
    assert.deepEqual(pageErrors, []);
    await page.close();
  } finally {
    agent.disconnect();
  }
});

test('device list: connect to a computer, be refused, connect again and join as its viewer', async () => {
  // The computer refuses a connect that is not the owner's and accepts the owner's.
  const agent = await deviceAgent(svc, { machineId: 'vw-1', label: 'Reception PC', plan: (r) => ({ answer: r.owner ? 'accept' : 'reject' }) });
  await svc.api('POST', '/api/v1/remote-desktop/devices/provision', { machine_id: 'vw-2', label: 'Spare laptop' });
  const page = await browser.newPage();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));
  try {
    // The viewer without a session is where a supporter starts: it shows the devices.
    await page.goto(`${svc.url}/viewer`);
    await page.waitForURL(`${svc.url}/viewer/devices`);
    const row = page.locator('tr[data-id="vw-1"]');
    await row.waitFor();
    const id = agent.identity.public_id;
    assert.deepEqual(await row.locator('td').allTextContents(), ['Reception PC', `${id.slice(0, 3)} ${id.slice(3, 6)} ${id.slice(6)}`, 'never', 'online', 'Connect']);
    assert.deepEqual((await page.locator('tr[data-id="vw-2"] td').allTextContents()).slice(2, 4), ['never', 'offline']);

    await page.uncheck('#owner');
    await row.locator('button').click();
    await page.waitForFunction(() => /declined/.test(document.getElementById('status').textContent));
    assert.equal(await page.textContent('#status'), 'The computer declined the connection.');
    assert.deepEqual([agent.requests.length, agent.requests[0].owner, 'sig' in agent.requests[0]], [1, false, false]);

    await page.check('#owner');
    await page.selectOption('#alg', 'ES256');
    await row.locator('button').click();
    await page.waitForURL(/\/viewer\?session=/);
    const request = agent.requests[1];
    assert.deepEqual([request.owner, request.alg, typeof request.sig], [true, 'es256', 'string']);
    const sid = request.session_id;
    const agentRemote = await agent.session(sid);
    await page.waitForFunction(() => window.viewer.state.authed && window.viewer.state.agentPresent, null, { timeout: 10_000 });
    assert.equal(await page.evaluate(() => window.viewer.state.sessionId), sid);
    // It joined with the ticket the computer reported, not one it minted.
    const { viewer_ticket: reported } = (await svc.api('GET', `/api/connect-sessions/${sid}`)).body;
    const probe = await svc.connect('/remote');
    probe.emit('auth', { ticket: reported, role: 'viewer', session_id: sid });
    assert.deepEqual(await next(probe, 'auth_error'), { message: 'ticket already used' });
    probe.disconnect();
    // The spent ticket is gone from the address; a reload joins again with a fresh one.
    assert.equal(await page.evaluate(() => location.search), `?session=${sid}`);

    const hello = next(agentRemote, 'viewer.hello');
    await page.check('#cursor');
    assert.deepEqual(await hello, { session_id: sid, cursor_echo: true, binary_frames: true });

    await page.reload();
    await page.waitForFunction(() => window.viewer && window.viewer.state.authed, null, { timeout: 10_000 });
    assert.equal(await page.evaluate(() => window.viewer.state.sessionId), sid);
    assert.deepEqual(pageErrors, []);
  } finally {
    await page.close();
    agent.close();
  }
});
