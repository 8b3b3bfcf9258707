'use strict';
// The supporter's inbox: support requests waiting for a supporter, each with
// an Accept button, and a form for a person's standing support PIN. Once the
// person's computer has reported the viewer ticket of the session (after an
// accept, or after the person agreed to a PIN session), the page opens the
// viewer on it.
(function () {
  const $ = (id) => document.getElementById(id);
  const tbody = document.querySelector('#requests tbody');
  const statusEl = $('status');
  let busy = false;

  function setStatus(text, isError = false) {
    statusEl.textContent = text;
    statusEl.classList.toggle('error', isError);
  }

  async function call(method, path, body) {
    const res = await fetch(path, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const data = await res.json().catch(() => ({}));
    if (!res.ok) throw new Error(data.error || `HTTP ${res.status}`);
    return data;
  }

  // Waits for the computer to report a viewer ticket, then opens the viewer.
  async function openWhenLive(id) {
    for (;;) {
      const s = await call('GET', `/api/relay-sessions/${encodeURIComponent(id)}`);
      if (s.viewer_tickets.length > 0) {
        const { ticket } = s.viewer_tickets[s.viewer_tickets.length - 1];
        location.href = `/viewer?session=${encodeURIComponent(id)}&ticket=${encodeURIComponent(ticket)}`;
        return;
      }
      if (['declined', 'cancelled', 'ended', 'expired'].includes(s.state)) {
        setStatus(s.state === 'declined' ? 'The person declined the session.' : `The session is ${s.state}.`, true);
        busy = false;
        return;
      }
      await new Promise((r) => setTimeout(r, 300));
    }
  }

  async function accept(id) {
    if (busy) return;
    busy = true;
    try {
      await call('POST', `/api/relay-sessions/${encodeURIComponent(id)}/state`, { state: 'active' });
      setStatus('Accepted — waiting for the computer to join…');
      await openWhenLive(id);
    } catch (e) {
      setStatus(`Accept failed: ${e.message}`, true);
      busy = false;
    }
  }

  $('pin-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    if (busy) return;
    busy = true;
    try {
      const s = await call('POST', '/api/support-pin/claim', { pin: $('pin').value.trim() });
      setStatus('Waiting for the person to agree…');
      await openWhenLive(s.id);
    } catch (e) {
      setStatus(e.message === 'unknown pin' ? 'No one has that PIN.' : `PIN failed: ${e.message}`, true);
      busy = false;
    }
  });

  function render(sessions) {
    tbody.replaceChildren();
    const open = sessions.filter((s) => s.state === 'opening');
    $('empty').hidden = open.length > 0;
    for (const s of open) {
      const tr = document.createElement('tr');
      tr.dataset.id = s.id;
      for (const text of [s.owner || s.label || 'anonymous', s.operator_email || s.operator_phone, s.kind, s.state]) {
        const td = document.createElement('td');
        td.textContent = text;
        tr.append(td);
      }
      const td = document.createElement('td');
      const b = document.createElement('button');
      b.textContent = 'Accept';
      b.className = 'accept';
      b.addEventListener('click', () => accept(s.id));
      td.append(b);
      tr.append(td);
      tbody.append(tr);
    }
  }

  async function refresh() {
    try {
      render((await call('GET', '/api/relay-sessions')).sessions);
    } catch (e) {
      setStatus(`Could not list requests: ${e.message}`, true);
    }
  }

  refresh();
  setInterval(refresh, 1000);
})();
