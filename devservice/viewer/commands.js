'use strict';
// The command console: runs commands through the worker's runner ("exec.run")
// and shows each "exec.result". Secrets are sealed in this page to the key of
// "exec.caps" (seal.js) before they leave it: a command's environment
// secrets, and text to type on the remote desktop ("input.secret").
(function () {
  const v = window.viewer;
  if (!v) return;
  const $ = (id) => document.getElementById(id);
  const panel = $('commands');
  const capsEl = $('exec-caps');
  const shellSel = $('exec-shell');
  const commandEl = $('exec-command');
  const secretsEl = $('exec-secrets');
  const logEl = $('exec-log');
  const pending = new Map(); // request id -> resolve
  const results = []; // every "exec.result", in arrival order
  const entries = new Map(); // request id -> its <article>
  let seq = 0;

  const caps = () => v.state.execCaps;

  v.socket.on('exec.caps', showCaps);
  showCaps(caps());
  v.socket.on('exec.result', (res) => {
    if (!res || typeof res.id !== 'string') return;
    results.push(res);
    showResult(res);
    const resolve = pending.get(res.id);
    if (resolve) {
      pending.delete(res.id);
      resolve(res);
    }
  });

  function showCaps(c) {
    if (!c) return;
    panel.hidden = false;
    const parts = [`consent: ${c.consent}`, `os: ${c.os}`];
    if (c.user) parts.push(`runs as: ${c.user}`);
    parts.push(c.key ? 'secrets: sealed' : 'secrets: unavailable');
    if (c.browser && c.browser.name) parts.push(`browser: ${c.browser.name}`);
    capsEl.textContent = parts.join(' · ');
    const chosen = shellSel.value;
    shellSel.replaceChildren(...(c.shells || []).map((s) => new Option(s, s)));
    if ((c.shells || []).includes(chosen)) shellSel.value = chosen;
  }

  async function sealText(text) {
    const c = caps();
    if (!c || !c.key) throw new Error('the worker offers no sealing key');
    return pontisSealText(c.key, v.state.sessionId, text);
  }

  // Sends one command; resolves with its "exec.result".
  async function runCommand({ shell, command, secrets } = {}) {
    const c = caps();
    const id = `cmd-${Date.now().toString(36)}-${++seq}`;
    const record = {
      session_id: v.state.sessionId,
      id,
      command: String(command || ''),
      shell: shell || (c && c.shells && c.shells[0]) || 'sh',
    };
    if (secrets && Object.keys(secrets).length) record.env_sealed = await sealText(JSON.stringify(secrets));
    const result = new Promise((resolve) => pending.set(id, resolve));
    if (!v.send('exec.run', record)) {
      pending.delete(id);
      throw new Error('not connected to the session');
    }
    addEntry(id, record, secrets ? Object.keys(secrets) : []);
    return result;
  }

  // Types text on the remote desktop, sealed on the way.
  async function typeSecret(text) {
    const sealed = await sealText(String(text));
    if (!v.send('input.secret', { session_id: v.state.sessionId, sealed })) {
      throw new Error('not connected to the session');
    }
  }

  // ---- the form -------------------------------------------------------------

  function addSecretRow(name = '', value = '') {
    const row = document.createElement('div');
    row.className = 'secret-row';
    const n = Object.assign(document.createElement('input'), {
      className: 'secret-name',
      placeholder: 'NAME',
      value: name,
      pattern: '[A-Z][A-Z0-9_]{0,31}',
      title: 'An upper-case letter, then upper-case letters, digits or _ (at most 32)',
    });
    const val = Object.assign(document.createElement('input'), {
      className: 'secret-value',
      type: 'password',
      autocomplete: 'off',
      placeholder: 'value',
      value,
    });
    const drop = Object.assign(document.createElement('button'), { type: 'button', textContent: '×', title: 'Remove' });
    drop.addEventListener('click', () => row.remove());
    row.append(n, val, drop);
    secretsEl.append(row);
    return row;
  }

  function formSecrets() {
    const out = {};
    for (const row of secretsEl.querySelectorAll('.secret-row')) {
      const name = row.querySelector('.secret-name').value.trim();
      const value = row.querySelector('.secret-value').value;
      if (name) out[name] = value;
    }
    return out;
  }

  $('exec-add-secret').addEventListener('click', () => addSecretRow().querySelector('input').focus());
  $('exec-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    try {
      await runCommand({ shell: shellSel.value, command: commandEl.value, secrets: formSecrets() });
    } catch (err) {
      note(`not sent: ${err.message}`);
    }
  });
  $('secret-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const field = $('secret-text');
    try {
      await typeSecret(field.value);
      field.value = '';
      note('secret sent to be typed');
    } catch (err) {
      note(`not sent: ${err.message}`);
    }
  });

  // ---- the log of requests ------------------------------------------------------

  function note(text) {
    const p = Object.assign(document.createElement('p'), { className: 'exec-note', textContent: text });
    logEl.prepend(p);
  }

  function addEntry(id, record, secretNames) {
    const article = document.createElement('article');
    article.className = 'exec-entry';
    article.dataset.id = id;
    const head = document.createElement('div');
    head.className = 'exec-head';
    head.textContent = `${record.shell}$ ${record.command}` + (secretNames.length ? `   [secrets: ${secretNames.join(', ')}]` : '');
    const body = Object.assign(document.createElement('pre'), { className: 'exec-output', textContent: 'waiting…' });
    article.append(head, body);
    logEl.prepend(article);
    entries.set(id, article);
  }

  function showResult(res) {
    let article = entries.get(res.id);
    if (!article) {
      addEntry(res.id, { shell: '?', command: `(request ${res.id})` }, []);
      article = entries.get(res.id);
    }
    const flags = [`exit ${res.exit_code}`, `${res.duration_ms} ms`];
    if (res.truncated) flags.push('truncated');
    if (res.denied) flags.push('denied');
    if (res.blocked) flags.push('blocked');
    const out = article.querySelector('.exec-output');
    let text = '';
    if (res.error) text += `error: ${res.error}\n`;
    if (res.stdout) text += res.stdout;
    if (res.stderr) text += (text && !text.endsWith('\n') ? '\n' : '') + `--- stderr ---\n${res.stderr}`;
    out.textContent = `${text}${text && !text.endsWith('\n') ? '\n' : ''}[${flags.join(' · ')}]`;
    article.classList.toggle('failed', Boolean(res.error));
  }

  // For tests and the console.
  v.exec = { runCommand, typeSecret, results, addSecretRow };
})();
