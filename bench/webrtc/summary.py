"""Prints one peer's bench report (the driver's JSON on stdin) as lines of figures."""
import json
import sys


def pooled(paths):
    """Every round's frames per path together: median and p95 over all of them."""
    rounds = []
    for p in paths:
        try:
            with open(p) as f:
                rounds.append(json.load(f))
        except (OSError, ValueError):
            pass
    pools = {"relay": [], "webrtc": []}
    for r in rounds:
        for key, path in (("relay", "relay"), ("webrtc", "webrtc"), ("relayAfter", "relay")):
            pools[path] += r.get(key, {}).get("samples", [])
    if not pools["relay"] or not pools["webrtc"]:
        print("  error: no rounds to pool")
        sys.exit(1)
    pct = lambda xs, q: sorted(xs)[min(len(xs) - 1, int(q * len(xs)))]
    for path in ("relay", "webrtc"):
        xs = pools[path]
        print(f"  worker  {path:7} all {len(rounds)} rounds, {len(xs)} frames: capture-to-viewer latency "
              f"median {pct(xs, 0.5)} ms, p95 {pct(xs, 0.95)} ms")
    ok = pct(pools["webrtc"], 0.5) <= pct(pools["relay"], 0.5)
    print(f"  worker  peer-to-peer median is {'at most' if ok else 'ABOVE'} the relay's over all rounds")


if sys.argv[1] == "pool":
    pooled(sys.argv[2:])
    sys.exit(0)
r = json.load(sys.stdin)
if sys.argv[1] == "worker":
    r = {"worker": r, **({"error": r["error"]} if "error" in r else {})}
if "error" in r:
    print("  error:", r["error"])
    sys.exit(1)
peer = sys.argv[1]
for path in ("relay", "webrtc"):
    if path not in r:
        continue
    b, c = r[path], r[path]["counts"]
    print(f"  {peer:7} {path:7} {b['frameBytes'] // 1024} KiB x {b['targetFps']} fps for {b['seconds']:.1f} s: "
          f"received {b['receivedFps']:.1f} fps, latency median {b['latencyMedianMs']:.1f} ms, "
          f"p95 {b['latencyP95Ms']:.1f} ms; sent {c['sent']} bpDrops {c['bpDrops']} "
          f"fallbacks {c['p2pFallbacks']} damaged {b['bad']}; "
          f"sender CPU {b['senderCpuPercent']:.1f}% max RSS {b['senderMaxRssKiB'] // 1024} MiB")
worker = r.get("worker", {})
for path, label in (("relay", "relay"), ("webrtc", "webrtc"), ("relayAfter", "relay")):
    w = worker.get(path)
    if not w:
        continue
    print(f"  worker  {label:7} {w['frameWidth']} wide, {w['avgFrameKiB']:.0f} KiB frames for {w['seconds']:.1f} s: "
          f"received {w['receivedFps']:.1f} fps (drawn {w['drawnFps']:.1f}), capture-to-viewer latency "
          f"median {w['latencyMedianMs']:.0f} ms, p95 {w['latencyP95Ms']:.0f} ms "
          f"(to arrival {w.get('arrivalMedianMs', -1):.0f}, arrival to drawn {w.get('pageMedianMs', -1):.0f}); "
          f"worker CPU {w['workerCpuPercent']:.1f}%, RSS {w['workerRssMiB']:.0f} MiB")
relays = [worker[k] for k in ("relay", "relayAfter") if k in worker]
if relays and "webrtc" in worker:
    w = worker["webrtc"]
    relay_median = sum(x["latencyMedianMs"] for x in relays) / len(relays)
    relay_p95 = sum(x["latencyP95Ms"] for x in relays) / len(relays)
    verdict = "at most" if w["latencyMedianMs"] <= relay_median else "ABOVE"
    print(f"  worker  peer-to-peer median {w['latencyMedianMs']:.0f} ms (p95 {w['latencyP95Ms']:.0f}) vs relay windows "
          f"before/after {relay_median:.1f} ms (p95 {relay_p95:.1f}): {verdict} the relay's")
