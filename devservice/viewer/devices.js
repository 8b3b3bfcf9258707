'use strict';
// The supporter's start page: the devices this service knows, each with a
// Connect button. A connect waits for the computer's answer; once it has
// accepted, the page opens the viewer on that session with the viewer ticket
// the computer reported, the same address a session link has.
(function () {
  const $ = (id) => document.getElementById(id);
  const tbody = document.querySelector('#devices tbody');
  const statusEl = $('status');
  const ownerBox = $('owner');
  const algSel = $('alg');

  const OUTCOMES = {
    rejected: 'The computer declined the connection.',
    timeout: 'The computer did not answer in time.',
    not_delivered: 'The computer is not connected to the service right now.',
  };

  let devices = [];
  let connecting = null; // record id of the device being connected to

  function setStatus(text, isError = false) {
    statusEl.textContent = text;
    statusEl.classList.toggle('error', isError);
  }

  // "123456789" → "123 456 789"
  const formatId = (id) => String(id).replace(/\B(?=(\d{3})+$)/g, ' ');

  function lastSeen(iso) {
    if (!iso) return 'never';
    const s = Math.max(0, Math.round((Date.now() - Date.parse(iso)) / 1000));
    if (s < 60) return `${s} s ago`;
    if (s < 3600) return `${Math.floor(s / 60)} min ago`;
    return new Date(iso).toLocaleString();
  }

  const nameOf = (d) => d.label || d.record_id;

  function render() {
    $('empty').hidden = devices.length > 0;
    tbody.textContent = '';
    for (const d of devices) {
      const tr = document.createElement('tr');
      tr.dataset.id = d.record_id;
      const cells = [nameOf(d), formatId(d.public_id), lastSeen(d.last_seen), d.online ? 'online' : 'offline'];
      for (const text of cells) {
        const td = document.createElement('td');
        td.textContent = text;
        tr.appendChild(td);
      }
      tr.children[3].className = d.online ? 'online' : 'offline';
      tr.children[3].title = d.presence ? 'connected to the message queue' : d.online ? 'heartbeat received recently' : '';
      const button = document.createElement('button');
      button.type = 'button';
      button.textContent = connecting === d.record_id ? 'Connecting…' : 'Connect';
      button.disabled = connecting !== null;
      button.addEventListener('click', () => connect(d));
      const td = document.createElement('td');
      td.appendChild(button);
      tr.appendChild(td);
      tbody.appendChild(tr);
    }
  }

  async function refresh() {
    try {
      const res = await fetch('/api/devices');
      if (!res.ok) throw new Error(`HTTP ${res.status}`);
      devices = (await res.json()).devices;
      render();
    } catch (e) {
      if (connecting === null) setStatus(`cannot list devices: ${e.message}`, true);
    }
  }

  async function connect(d) {
    connecting = d.record_id;
    render();
    setStatus(`Waiting for ${nameOf(d)} to answer…`);
    const body = ownerBox.checked ? { owner: true, signed: true, alg: algSel.value } : {};
    try {
      const res = await fetch(`/api/devices/${encodeURIComponent(d.record_id)}/connect`, {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify(body),
      });
      const a = await res.json();
      if (res.status === 404) throw new Error('The service no longer knows this computer.');
      if (!res.ok) throw new Error(a.error || `HTTP ${res.status}`);
      if (a.outcome === 'accepted') {
        location.assign(`/viewer?session=${encodeURIComponent(a.session_id)}&ticket=${encodeURIComponent(a.viewer_ticket)}`);
        return;
      }
      setStatus(OUTCOMES[a.outcome] || `Unexpected answer: ${a.outcome}`, true);
    } catch (e) {
      setStatus(e.message, true);
    }
    connecting = null;
    render();
  }

  ownerBox.addEventListener('change', () => (algSel.disabled = !ownerBox.checked));
  refresh();
  setInterval(refresh, 5000);
})();
