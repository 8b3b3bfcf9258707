'use strict';
// The browser panel: drives the worker's browser ("browser.run") and shows
// each "browser.result": the page's address, title and outline, whose
// numbered references the actions take. Text to fill can be sealed in this
// page to the key of "exec.caps" (seal.js), as the command console does.
(function () {
  const v = window.viewer;
  if (!v) return;
  const panel = document.getElementById('browser-panel');
  if (!panel) return;
  const pending = new Map(); // request id -> resolve
  const results = []; // every "browser.result", in arrival order
  let seq = 0;

  const el = (tag, props = {}, ...children) => {
    const e = Object.assign(document.createElement(tag), props);
    e.append(...children);
    return e;
  };
  const ACTIONS = ['navigate', 'back', 'snapshot', 'click', 'fill', 'select', 'press'];
  const KEYS = ['Enter', 'Tab', 'Escape', 'ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'PageDown', 'PageUp'];

  const action = el('select', { id: 'browser-action', ariaLabel: 'Action' }, ...ACTIONS.map((a) => new Option(a, a)));
  const url = el('input', { id: 'browser-url', placeholder: 'https://…', autocomplete: 'off', spellcheck: false });
  const ref = el('input', { id: 'browser-ref', placeholder: 'ref', type: 'number', min: 1, ariaLabel: 'Reference' });
  const text = el('input', { id: 'browser-text', placeholder: 'text', autocomplete: 'off', ariaLabel: 'Text' });
  const sealed = el('input', { id: 'browser-sealed', type: 'checkbox', checked: true });
  const value = el('input', { id: 'browser-value', placeholder: 'option', autocomplete: 'off', ariaLabel: 'Option' });
  const key = el('select', { id: 'browser-key', ariaLabel: 'Key' }, ...KEYS.map((k) => new Option(k, k)));
  const form = el(
    'form',
    { id: 'browser-form' },
    action,
    url,
    ref,
    text,
    el('label', { title: 'Sealed in this page: the worker types it and hides it everywhere' }, sealed, ' sealed'),
    value,
    key,
    el('button', { type: 'submit' }, 'Go'),
  );
  const status = el('div', { id: 'browser-status' });
  const pageUrl = el('div', { id: 'browser-page-url' });
  const pageTitle = el('div', { id: 'browser-page-title' });
  const outline = el('pre', { id: 'browser-outline' });
  panel.append(el('h2', {}, 'Browser'), form, status, pageTitle, pageUrl, outline);

  // Only the fields the chosen action reads are shown.
  const fieldsFor = { navigate: [url], fill: [ref, text, sealed.parentElement], click: [ref], select: [ref, value], press: [key] };
  function showFields() {
    const wanted = fieldsFor[action.value] || [];
    for (const f of [url, ref, text, sealed.parentElement, value, key]) f.hidden = !wanted.includes(f);
  }
  action.addEventListener('change', showFields);
  showFields();
  // Sealed text is a secret here too: not shown while typed.
  const maskText = () => (text.type = sealed.checked ? 'password' : 'text');
  sealed.addEventListener('change', maskText);
  maskText();

  function showCaps(c) {
    panel.hidden = !(c && c.browser && c.browser.name);
    if (!panel.hidden) panel.dataset.browser = c.browser.name;
  }
  v.socket.on('exec.caps', showCaps);
  showCaps(v.state.execCaps);

  v.socket.on('browser.result', (res) => {
    if (!res || typeof res.id !== 'string') return;
    results.push(res);
    show(res);
    const resolve = pending.get(res.id);
    if (resolve) {
      pending.delete(res.id);
      resolve(res);
    }
  });

  // Sends one action; resolves with its "browser.result". `sealed` seals the text first.
  async function run(req = {}) {
    const id = `browser-${Date.now().toString(36)}-${++seq}`;
    const record = { session_id: v.state.sessionId, id, action: String(req.action || '') };
    if (req.url) record.url = String(req.url);
    if (req.ref !== undefined && req.ref !== null && req.ref !== '') record.ref = req.ref;
    if (req.text) {
      if (req.sealed) {
        const c = v.state.execCaps;
        if (!c || !c.key) throw new Error('the worker offers no sealing key');
        record.text_sealed = await pontisSealText(c.key, v.state.sessionId, String(req.text));
      } else {
        record.text = String(req.text);
      }
    }
    if (req.value) record.value = String(req.value);
    if (req.key) record.key = String(req.key);
    const result = new Promise((resolve) => pending.set(id, resolve));
    if (!v.send('browser.run', record)) {
      pending.delete(id);
      throw new Error('not connected to the session');
    }
    status.textContent = `${record.action}…`;
    return result;
  }

  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const a = action.value;
    const req = { action: a };
    if (a === 'navigate') req.url = url.value;
    if (['click', 'fill', 'select'].includes(a)) req.ref = Number(ref.value) || 0;
    if (a === 'fill') Object.assign(req, { text: text.value, sealed: sealed.checked });
    if (a === 'select') req.value = value.value;
    if (a === 'press') req.key = key.value;
    try {
      await run(req);
      if (a === 'fill') text.value = '';
    } catch (err) {
      status.textContent = `not sent: ${err.message}`;
    }
  });

  // A reference in the outline picks itself for the next action.
  outline.addEventListener('click', (e) => {
    const m = e.target.closest('.browser-ref');
    if (m) ref.value = m.dataset.ref;
  });

  function show(res) {
    const flags = [res.ok ? 'ok' : 'failed'];
    if (res.denied) flags.push('denied');
    if (res.truncated) flags.push('outline cut');
    status.textContent = (res.error ? `error: ${res.error} · ` : '') + flags.join(' · ');
    panel.classList.toggle('failed', !res.ok);
    if (!res.outline && !res.url) return; // a refused action leaves the last page shown
    pageTitle.textContent = res.title || '';
    pageUrl.textContent = res.url || '';
    outline.replaceChildren();
    for (const line of String(res.outline || '').split('\n')) {
      const m = /^(\s*)\[(\d+)\](.*)$/.exec(line);
      if (m) {
        outline.append(m[1], el('span', { className: 'browser-ref', textContent: `[${m[2]}]`, title: 'Use this reference' }));
        outline.lastChild.dataset.ref = m[2];
        outline.append(`${m[3]}\n`);
      } else {
        outline.append(`${line}\n`);
      }
    }
  }

  // For tests and the console.
  v.browser = { run, results };
})();
