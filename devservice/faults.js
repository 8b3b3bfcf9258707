'use strict';
// Scripted misbehaviour of the service API for tests: the next requests of a
// method and path get a given answer, a delay, or no answer at all.

function validate(given) {
  const f = { ...given };
  if (typeof f.method !== 'string' || f.method === '') throw new Error('method required');
  if (typeof f.path !== 'string' || !f.path.startsWith('/')) throw new Error('path required (starting with "/")');
  f.method = f.method.toUpperCase();
  f.times = f.times === undefined ? 1 : Number(f.times);
  if (!Number.isInteger(f.times) || f.times < 1) throw new Error('times must be a whole number ≥ 1');
  f.delay_ms = Number(f.delay_ms ?? 0);
  if (!(f.delay_ms >= 0)) throw new Error('delay_ms must be a number ≥ 0');
  f.stall = f.stall === true;
  if (f.status !== undefined && !(Number.isInteger(f.status) && f.status >= 100 && f.status <= 599)) throw new Error('status must be an HTTP status');
  if (f.headers !== undefined && (f.headers === null || typeof f.headers !== 'object' || Array.isArray(f.headers))) throw new Error('headers must be an object');
  if (f.status === undefined && !f.stall && f.delay_ms === 0) throw new Error('a fault needs status, stall or delay_ms');
  return f;
}

class Faults {
  constructor() {
    this.pending = [];
    this.stalled = new Set(); // responses held open
  }

  add(given) {
    this.pending.push(validate(given));
  }

  clear() {
    this.pending = [];
  }

  // The first fault for this request, counted as used.
  take(method, pathname) {
    const i = this.pending.findIndex((f) => f.method === method && f.path === pathname);
    if (i < 0) return undefined;
    const f = this.pending[i];
    if (--f.times === 0) this.pending.splice(i, 1);
    return f;
  }

  // Plays a fault. Resolves true when the request is answered (or held) by
  // it, false when only a delay was asked for and the request goes on.
  async apply(f, req, res) {
    if (f.delay_ms > 0) {
      const gone = await new Promise((resolve) => {
        const timer = setTimeout(() => resolve(false), f.delay_ms);
        res.once('close', () => {
          clearTimeout(timer);
          resolve(true);
        });
      });
      if (gone) return true;
    }
    if (f.stall) {
      this.stalled.add(res);
      res.once('close', () => this.stalled.delete(res));
      return true;
    }
    if (f.status === undefined) return false;
    let body = f.body ?? '';
    if (typeof body !== 'string') body = JSON.stringify(body);
    res.writeHead(f.status, { 'content-type': f.content_type ?? 'application/json', ...f.headers });
    res.end(body);
    return true;
  }

  // Lets go of held requests (at shutdown).
  release() {
    for (const res of this.stalled) res.destroy();
    this.stalled.clear();
  }
}

module.exports = { Faults };
