'use strict';
// The remote-worker command line the agent's host would build for a session,
// so that tests and the demo can start a worker against this service.

const ICE_KEYS = ['URLs', 'Username', 'Credential'];

function int(v, dflt) {
  const n = Number(v ?? dflt);
  return Number.isFinite(n) ? String(Math.trunc(n)) : String(dflt);
}

// null (no list configured) stays "null"; every server is written with the
// three members in order, whatever letter case the caller used.
function iceJSON(list) {
  if (list === null || list === undefined) return 'null';
  if (!Array.isArray(list)) return '[]';
  const pick = (obj, key) => {
    const k = Object.keys(obj ?? {}).find((name) => name.toLowerCase() === key.toLowerCase());
    return k === undefined ? undefined : obj[k];
  };
  return JSON.stringify(
    list.map((s) => ({
      URLs: pick(s, ICE_KEYS[0]) ?? null,
      Username: pick(s, ICE_KEYS[1]) ?? '',
      Credential: pick(s, ICE_KEYS[2]) ?? '',
    })),
  );
}

// p: {exe, mq, session_id, ticket, fps, quality, max_width, monitor, webrtc,
//     ice, audio, video, mode, task, safety, provider, server, fallback_server,
//     ai_token, max_steps, max_seconds, gate_timeout, approval, exec}
function workerArgv(p) {
  const argv = [
    p.exe || 'pontis-remote',
    'remote-worker',
    '--mq', p.mq,
    '--session', p.session_id,
    '--ticket', p.ticket,
    '--fps', int(p.fps, 15),
    '--quality', int(p.quality, 60),
    '--max-width', int(p.max_width, 0),
    '--monitor', int(p.monitor, 0),
    `--webrtc=${Boolean(p.webrtc)}`,
    '--ice', iceJSON(p.ice),
    `--audio=${Boolean(p.audio)}`,
    `--video=${Boolean(p.video)}`,
  ];
  if (p.mode === 'autonomous') {
    argv.push(
      '--mode', 'autonomous',
      '--task', p.task ?? '',
      '--safety', p.safety ?? '',
      '--provider', p.provider ?? '',
      '--server', p.server || p.fallback_server || '',
      '--ai-token', p.ai_token ?? '',
      '--max-steps', int(p.max_steps, 0),
      '--max-seconds', int(p.max_seconds, 0),
      '--gate-timeout', int(p.gate_timeout, 0),
    );
    if (p.approval) argv.push(`--approval=${p.approval}`);
  }
  if (p.exec) argv.push(`--exec=${p.exec}`);
  return argv;
}

function shellQuote(argv) {
  return argv.map((a) => (/^[\w@%+=:,./-]+$/.test(a) ? a : `'${a.replace(/'/g, `'\\''`)}'`)).join(' ');
}

module.exports = { workerArgv, shellQuote, iceJSON };
