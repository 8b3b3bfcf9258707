#!/usr/bin/env bash
# Relay benchmark: 100 KiB binary frames from a sender through the devservice
# socket.io server to a Node viewer, once sent by our client and once by Node's
# socket.io-client. Prints frames/s and MB/s side by side, and CPU per frame.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$here/../.."
bin="${BENCH_BUILD:-$root/build-bench}/bench/mq/mq_relay_bench"
frames="${MQ_BENCH_FRAMES:-2000}"
bytes="${MQ_BENCH_BYTES:-102400}"
[ -x "$bin" ] || { echo "mq: $bin not built"; exit 1; }

work="$(mktemp -d)"
svc_pid=""
cleanup() {
  [ -n "$svc_pid" ] && kill "$svc_pid" 2>/dev/null && wait "$svc_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

node "$root/devservice/server.js" --port 0 --quiet >"$work/svc.out" &
svc_pid=$!
for _ in $(seq 100); do [ -s "$work/svc.out" ] && break; sleep 0.1; done
url="$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1],"utf8").split("\n")[0]).url)' "$work/svc.out")"

ticket() {  # session role
  curl -sf -X POST -H 'Content-Type: application/json' -d "{\"session_id\":\"$1\",\"role\":\"$2\"}" "$url/api/tickets" |
    node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>console.log(JSON.parse(s).ticket))'
}

run_one() {  # name sender-command...
  local name="$1"; shift
  local session="bench-$name-$$"
  local viewer agent
  viewer="$(ticket "$session" viewer)"
  agent="$(ticket "$session" agent)"
  node "$here/receiver.js" "$url" "$session" "$viewer" "$frames" >"$work/$name.recv" &
  local recv_pid=$!
  for _ in $(seq 100); do grep -q ready "$work/$name.recv" 2>/dev/null && break; sleep 0.05; done
  "$@" "$url" "$session" "$agent" "$frames" "$bytes" >"$work/$name.send"
  wait "$recv_pid"
}

run_one pontis "$bin"
run_one node node "$here/sender.js"

node - "$work" <<'JS'
const fs = require('fs');
const dir = process.argv[2];
const read = (f) => fs.readFileSync(`${dir}/${f}`, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
const ours = read('pontis.recv').pop(), node = read('node.recv').pop();
const oursSend = read('pontis.send').pop(), nodeSend = read('node.send').pop();
const row = (n, r, s) => `${n.padEnd(20)} ${r.fps.toFixed(0).padStart(9)} ${r.mb_per_s.toFixed(1).padStart(9)} ${s.cpu_us_per_frame.toFixed(1).padStart(14)}`;
console.log(`mq relay, ${ours.frames} frames of ${(Number(process.env.MQ_BENCH_BYTES || 102400) / 1024).toFixed(0)} KiB through socket.io to a Node viewer`);
console.log(`${'sender'.padEnd(20)} ${'frames/s'.padStart(9)} ${'MB/s'.padStart(9)} ${'CPU µs/frame'.padStart(14)}`);
console.log(row('pontis mq client', ours, oursSend));
console.log(row('socket.io-client', node, nodeSend));
const ratio = ours.fps / node.fps;
console.log(`ours / node rate: ${ratio.toFixed(2)}${ratio >= 1 ? ' (goal met)' : ' (below the Node client)'}`);
JS
