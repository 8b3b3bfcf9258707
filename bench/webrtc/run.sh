#!/usr/bin/env bash
# The worker's WebRTC peer, peer level: 100 KiB frames at 30 per second to
# python3-aiortc and to the viewer page in Chromium; for the viewer, the same
# frames over the stand-in service's relay first, in the same run and page.
# Then the whole worker (worker_bench.mjs): frames per second and
# capture-to-viewer latency over the relay and peer-to-peer, CPU and memory.
# Runs inside a network namespace of its own (needs root; skipped otherwise).
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
BENCH_BUILD="${BENCH_BUILD:-$here/../../build-bench}"
driver="$BENCH_BUILD/tests/webrtc/webrtc_peer_driver"
frame_bytes="${RTC_BENCH_FRAME_BYTES:-102400}"
seconds="${RTC_BENCH_SECONDS:-10}"
if [ ! -x "$driver" ]; then
  echo "webrtc: $driver is not built"; exit 1
fi
ns="pontis-rtc-bench-$$"
if ! ip netns add "$ns" 2>/dev/null; then
  echo "webrtc: skipped (ip netns is not permitted here)"; exit 0
fi
trap 'ip netns del "$ns" 2>/dev/null' EXIT
ip -n "$ns" link set lo up
ip -n "$ns" link add rtc0 type veth peer name rtc1
ip -n "$ns" addr add 10.213.250.1/24 dev rtc0
ip -n "$ns" addr add 10.213.250.2/24 dev rtc1
ip -n "$ns" link set rtc0 up
ip -n "$ns" link set rtc1 up
ip -n "$ns" route add default dev rtc0  # Chromium gathers only on a default route's interface

status=0
# The viewer also at the size of a 1280-wide screen frame.
for run in "aiortc $frame_bytes" "viewer $frame_bytes" "viewer 26624"; do
  read -r peer bytes <<<"$run"
  out="$(ip netns exec "$ns" "$driver" --peer "$peer" --scenario bench --frame-bytes "$bytes" \
         --fps 30 --seconds "$seconds" 2>/dev/null | tail -n 1)"
  if ! printf '%s' "$out" | /usr/bin/python3 "$here/summary.py" "$peer"; then
    echo "webrtc: $peer ($bytes bytes) failed: $out"; status=1
  fi
done
# The whole worker: relay, peer-to-peer, relay again, in one session on one
# screen; each round is a new session.
worker="$BENCH_BUILD/pontis-remote"
painter="$BENCH_BUILD/bench/webrtc/rtc_clock_painter"
rounds="${RTC_BENCH_ROUNDS:-3}"
if [ -x "$worker" ] && [ -x "$painter" ] && command -v Xvfb >/dev/null; then
  results="$(mktemp -d)"
  for round in $(seq 1 "$rounds"); do
    echo "  worker round $round of $rounds"
    ip netns exec "$ns" node "$here/worker_bench.mjs" "$worker" "$painter" "$seconds" 2>/dev/null | tail -n 1 \
      >"$results/$round.json"
    if ! /usr/bin/python3 "$here/summary.py" worker <"$results/$round.json"; then
      echo "webrtc: worker bench failed: $(head -c 2000 "$results/$round.json")"; status=1
    fi
  done
  /usr/bin/python3 "$here/summary.py" pool "$results"/*.json || status=1
  rm -rf "$results"
else
  echo "webrtc: worker bench skipped (pontis-remote, rtc_clock_painter or Xvfb missing)"
fi
exit $status
