'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { Session } = require('../state');

test('session log keeps the newest entries of each sender and event, in order', () => {
  const s = new Session('x', 3);
  s.record('agent', 'worker.ready', [{ session_id: 'x' }]);
  for (let i = 1; i <= 10; i++) s.record('agent', 'frame', [Buffer.alloc(i)]);
  s.record('viewer', 'viewer.hello', [{ frame: 'A'.repeat(5000) }]);

  const all = s.events();
  assert.deepEqual(
    all.map((e) => [e.from, e.event, e.size]),
    [
      ['agent', 'worker.ready', 18],
      ['agent', 'frame', 8],
      ['agent', 'frame', 9],
      ['agent', 'frame', 10],
      ['viewer', 'viewer.hello', 5012],
    ],
  );
  assert.deepEqual(all[1].args, [{ $binary: 8 }]);
  assert.equal(all[4].args[0].frame, `${'A'.repeat(64)}…[5000 chars]`);
  assert.deepEqual(s.counts['agent frame'], { count: 10, bytes: 55 });

  assert.deepEqual(s.events({ since: all[2].seq }).map((e) => e.size), [10, 5012]);
  assert.deepEqual(s.events({ from: 'viewer' }).map((e) => e.event), ['viewer.hello']);
  assert.deepEqual(s.events({ event: 'worker.ready' }).map((e) => e.seq), [1]);
});
