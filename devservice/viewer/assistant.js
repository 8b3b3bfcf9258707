'use strict';
// The assistant's steps as they happen ("ai.step", one list item each) and
// the operator's controls, sent to the worker as "remote.control".
(function () {
  const v = window.viewer;
  if (!v) return;
  const $ = (id) => document.getElementById(id);
  const list = $('ai-steps');
  const note = $('ai-note');
  const steps = []; // every "ai.step", in arrival order

  v.socket.on('ai.step', (step) => {
    if (!step || typeof step !== 'object') return;
    steps.push(step);
    const li = document.createElement('li');
    // The texts come from the assistant: shown as text, never as markup.
    const parts = [String(step.description ?? '')];
    if (step.text) parts.push(String(step.text));
    li.textContent = parts.join(' — ');
    if (step.error) {
      const err = document.createElement('span');
      err.className = 'ai-error';
      err.textContent = ` (error: ${step.error})`;
      li.append(err);
    }
    if (step.gated) li.classList.add('ai-gated');
    if (step.done) li.classList.add('ai-done');
    list.append(li);
    li.scrollIntoView({ block: 'nearest' });
  });

  function control(action) {
    const ok = v.send('remote.control', { session_id: v.state.sessionId, action });
    note.textContent = ok ? `sent: ${action}` : 'not connected';
    return ok;
  }
  for (const action of ['approve', 'reject', 'pause', 'resume']) {
    $(`ai-${action}`).addEventListener('click', () => control(action));
  }

  window.assistant = { steps, control };
})();
