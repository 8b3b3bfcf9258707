'use strict';
// What clients sent to the service API, kept as received so that tests can
// check header names, header order and body bytes.

const MAX_BODY = 1024 * 1024;

// Keeps at most cap bytes of the body; the rest is read and dropped.
function readBody(req, cap = MAX_BODY) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    let done = false;
    const finish = (truncated) => {
      if (done) return;
      done = true;
      resolve({ body: Buffer.concat(chunks), truncated });
    };
    req.on('data', (c) => {
      if (done) return;
      const room = cap - size;
      chunks.push(c.subarray(0, room));
      size += Math.min(c.length, room);
      if (c.length > room) finish(true);
    });
    req.on('end', () => finish(false));
    req.on('error', (e) => {
      if (!done) reject(e);
    });
  });
}

class HttpLog {
  constructor(capacity = 2000) {
    this.capacity = capacity;
    this.entries = [];
    this.nextSeq = 1;
  }

  record(req, body, truncated) {
    const pairs = [];
    for (let i = 0; i + 1 < req.rawHeaders.length; i += 2) pairs.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
    const entry = {
      seq: this.nextSeq++,
      at: Date.now(),
      method: req.method,
      path: req.url,
      raw_headers: pairs,
      body: body.toString('utf8'),
      body_base64: body.toString('base64'),
    };
    if (truncated) entry.truncated = true;
    this.entries.push(entry);
    if (this.entries.length > this.capacity) this.entries.splice(0, this.entries.length - this.capacity);
    return entry;
  }

  // Oldest first; path filters on the path without its query.
  list({ since = 0, method, path } = {}) {
    const pathname = (e) => e.path.split('?')[0];
    const requests = this.entries.filter((e) => e.seq > since && (!method || e.method === method) && (!path || pathname(e) === path));
    return { requests, last_seq: this.nextSeq - 1 };
  }

  clear() {
    this.entries = [];
  }
}

module.exports = { HttpLog, readBody, MAX_BODY };
