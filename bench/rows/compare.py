#!/usr/bin/env python3
"""The worker's capture pipeline with and without its row cache, x11vnc (scaled
to the same width) and TigerVNC's x0vncserver, side by side on one animated
1920x1080 Xvfb: CPU per delivered frame and bytes per frame, for a video test
pattern, a terminal being typed into and a full-screen video. Each contender
runs in turn against the same animation, the order rotating each round; the
figures are medians over the rounds.

Our pipeline captures at FPS in a process of its own (its whole CPU counts);
each VNC server is asked for an incremental update at the same rate by the
small RFB client beside this file (Tight with JPEG at quality level 4, about
JPEG quality 62 in both servers; ours encodes at 60) and its process CPU over
the same window counts. The Xvfb column is the X server's CPU per frame over
the window, the animation's drawing included (the same for every contender).
Between processes a few reused frames (the animation fell behind) or the
machine's load move a contender's figure by some per cent; the two pipelines
are therefore also measured in one process, taking turns frame about."""

import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rfb_client import RfbClient, run_at_rate  # noqa: E402

BUILD = os.environ.get("BENCH_BUILD", os.path.join(os.path.dirname(__file__), "../../build-bench"))
BENCH = os.path.join(BUILD, "bench/rows/rows_bench")
FPS = 15
WIDTH = 1280
QUALITY = 60
TIGHT_QUALITY_LEVEL = 4
SECONDS = float(os.environ.get("ROWS_BENCH_SECONDS", "8"))
ROUNDS = int(os.environ.get("ROWS_BENCH_ROUNDS", "3"))
SCENES = os.environ.get("ROWS_BENCH_SCENES", "pattern,terminal,video").split(",")
CONTENDERS = ["before", "after", "x11vnc", "x0vncserver"]
TICK_MS = 1000.0 / os.sysconf("SC_CLK_TCK")


def cpu_ms(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * TICK_MS


def start_xvfb():
    r, w = os.pipe()
    proc = subprocess.Popen(
        ["Xvfb", "-displayfd", str(w), "-screen", "0", "1920x1080x24", "-noreset", "-nolisten", "tcp"],
        pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    with os.fdopen(r, "rb") as f:
        while not number.endswith(b"\n"):
            c = f.read(1)
            if not c:
                break
            number += c
    if not number.strip():
        proc.kill()
        raise RuntimeError("Xvfb did not start")
    return proc, ":" + number.decode().strip()


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ours(display, xvfb, cache):
    x0 = cpu_ms(xvfb.pid)
    out = subprocess.run([BENCH, "--display", display, "--capture", "--cache", cache, "--width", str(WIDTH),
                          "--quality", str(QUALITY), "--fps", str(FPS), "--seconds", str(SECONDS)],
                         check=True, capture_output=True, text=True).stdout
    r = json.loads(out.strip().splitlines()[-1])
    # The X server's share: over the run (with its short start and the marker check), per frame.
    r["xvfbMsPerFrame"] = (cpu_ms(xvfb.pid) - x0) / max(1, r["frames"])
    return r


def paired(display):
    out = subprocess.run([BENCH, "--display", display, "--paired", "--width", str(WIDTH), "--quality", str(QUALITY),
                          "--fps", str(FPS), "--seconds", str(SECONDS)],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def vnc(display, xvfb, which):
    port = free_port()
    if which == "x11vnc":
        cmd = ["x11vnc", "-display", display, "-rfbport", str(port), "-localhost", "-nopw", "-forever", "-shared",
               "-quiet", "-scale", f"{WIDTH}/1920"]
    else:
        # The real server, not the wrapper script that would start it as a child.
        cmd = ["X0tigervnc", "-display", display, "-rfbport", str(port), "-SecurityTypes", "None", "-localhost"]
    server = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        client = None
        for _ in range(100):
            try:
                client = RfbClient(port, TIGHT_QUALITY_LEVEL)
                break
            except OSError:
                if server.poll() is not None:
                    raise RuntimeError(f"{which} exited with {server.returncode}")
                time.sleep(0.1)
        if client is None:
            raise RuntimeError(f"{which} did not accept a connection")
        marks = {}

        def start():
            marks["cpu"], marks["x"] = cpu_ms(server.pid), cpu_ms(xvfb.pid)

        updates, nbytes = run_at_rate(client, FPS, SECONDS, start)
        cpu, xcpu = cpu_ms(server.pid) - marks["cpu"], cpu_ms(xvfb.pid) - marks["x"]
        client.close()
        n = max(1, updates)
        return {"frames": updates, "cpuMsPerFrame": cpu / n, "bytesPerFrame": nbytes / n, "xvfbMsPerFrame": xcpu / n,
                "width": client.width}
    finally:
        stop(server)


def main():
    if not os.access(BENCH, os.X_OK):
        print(f"missing {BENCH} (build the bench tree)")
        return 1
    xvfb, display = start_xvfb()
    results = {}
    try:
        for scene in SCENES:
            anim = subprocess.Popen([BENCH, "--display", display, "--animate", scene])
            time.sleep(1.5)
            try:
                for rnd in range(ROUNDS):
                    results.setdefault((scene, "paired"), []).append(paired(display))
                    order = CONTENDERS[rnd % 4:] + CONTENDERS[:rnd % 4]
                    for who in order:
                        if who in ("before", "after"):
                            r = ours(display, xvfb, "off" if who == "before" else "on")
                        else:
                            r = vnc(display, xvfb, who)
                        results.setdefault((scene, who), []).append(r)
                        if anim.poll() is not None:
                            raise RuntimeError("the animation stopped")
            finally:
                stop(anim)
    finally:
        stop(xvfb)

    def med(scene, who, key):
        vals = [r[key] for r in results.get((scene, who), []) if key in r]
        return statistics.median(vals) if vals else float("nan")

    print(f"\nCPU per delivered frame on a 1920x1080 Xvfb at {FPS} frames/s, {ROUNDS} rounds of {SECONDS:.0f} s, "
          f"medians; ours at width {WIDTH}, q{QUALITY}\n")
    print(f"| {'scene':8} | {'contender':24} | {'frames':>6} | {'CPU ms/frame':>12} | {'bytes/frame':>11} | "
          f"{'Xvfb ms/frame':>13} | {'rows encoded':>12} |")
    print("|" + "-" * 109 + "|")
    names = {"before": "worker, whole frames", "after": "worker, changed rows",
             "x11vnc": f"x11vnc -scale {WIDTH}/1920", "x0vncserver": "x0vncserver (1920)"}
    for scene in SCENES:
        for who in CONTENDERS:
            share = med(scene, who, "rowShare")
            print(f"| {scene:8} | {names[who]:24} | {med(scene, who, 'frames'):6.0f} | "
                  f"{med(scene, who, 'cpuMsPerFrame'):12.2f} | {med(scene, who, 'bytesPerFrame'):11.0f} | "
                  f"{med(scene, who, 'xvfbMsPerFrame'):13.2f} | "
                  f"{(f'{share * 100:.0f} %' if share == share and who in ('before', 'after') else '-'):>12} |")
    print(f"\nBoth pipelines in one process taking turns frame about (thread CPU of a capture, median of "
          f"the rounds' medians)\n")
    print(f"| {'scene':8} | {'whole frames ms':>15} | {'changed rows ms':>15} | {'ratio':>5} |")
    print("|" + "-" * 54 + "|")
    for scene in SCENES:
        b, a = med(scene, "paired", "beforeMs"), med(scene, "paired", "afterMs")
        print(f"| {scene:8} | {b:15.2f} | {a:15.2f} | {a / b:5.2f} |")
    print("\nGoals")
    for scene in SCENES:
        after = med(scene, "after", "cpuMsPerFrame")
        before = med(scene, "before", "cpuMsPerFrame")
        best = min(med(scene, "x11vnc", "cpuMsPerFrame"), med(scene, "x0vncserver", "cpuMsPerFrame"))
        if not best > 0:
            best = float("nan")
        marker = med(scene, "after", "markerRatio")
        line = (f"- {scene}: changed rows {after:.2f} ms = {after / before:.2f}x whole frames, "
                f"{after / best:.2f}x the better VNC server ({best:.2f} ms)")
        if scene == "video":
            pb, pa = med(scene, "paired", "beforeMs"), med(scene, "paired", "afterMs")
            line += (f"; whole-frame change costs {(pa / pb - 1) * 100:+.1f} % side by side in one process "
                     f"({(after / before - 1) * 100:+.1f} % between processes) (goal <= +5 %): " +
                     ("met" if pa <= 1.05 * pb else "NOT met"))
        else:
            line += " (goal <= 0.5x): " + ("met" if after <= 0.5 * best else "NOT met")
        line += f"; restart markers: {(marker - 1) * 100:+.2f} % bytes on the same pictures"
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
