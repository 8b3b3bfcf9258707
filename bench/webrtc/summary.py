"""Prints one peer's bench report (the driver's JSON on stdin) as lines of figures."""
import json
import sys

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
for path in ("relay", "webrtc"):
    w = r.get("worker", {}).get(path)
    if not w:
        continue
    print(f"  worker  {path:7} {w['frameWidth']} wide, {w['avgFrameKiB']:.0f} KiB frames for {w['seconds']:.1f} s: "
          f"received {w['receivedFps']:.1f} fps (drawn {w['drawnFps']:.1f}), capture-to-viewer latency "
          f"median {w['latencyMedianMs']:.0f} ms, p95 {w['latencyP95Ms']:.0f} ms; "
          f"worker CPU {w['workerCpuPercent']:.1f}%, RSS {w['workerRssMiB']:.0f} MiB")
