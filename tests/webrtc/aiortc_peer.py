#!/usr/bin/python3
"""Answering WebRTC peer on python3-aiortc, driven by JSON lines.

stdin:  {"event": "rtc.offer"|"rtc.ice", "arg": {...}}       signalling from the worker's peer
        {"cmd": "input"} | {"cmd": "close"} | {"cmd": "quit"}
stdout: {"event": "rtc.ready"|"rtc.answer"|"rtc.ice", "arg": {...}}
        {"type": "open"|"frame"|"track"|"closed"|"offer", ...}
Options: --early  send every candidate before the answer.
Run with /usr/bin/python3 (Debian's interpreter has the aiortc package)."""
import asyncio
import json
import struct
import sys
import time
import zlib

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp

EARLY = "--early" in sys.argv[1:]
SESSION = "rtc-test"


def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def check_frame(b: bytes):
    """8-byte frame header, then send time (ns, big-endian), crc32 of the rest, filler."""
    if len(b) < 20 or b[0] != 0x54 or b[1] != 0x01:
        return {"seq": -1, "len": len(b), "ok": False, "latency_ms": -1}
    seq = struct.unpack_from(">I", b, 2)[0]
    sent_ns, crc = struct.unpack_from(">QI", b, 8)
    ok = zlib.crc32(b[20:]) == crc
    return {"seq": seq, "len": len(b), "ok": ok, "latency_ms": (time.time_ns() - sent_ns) / 1e6}


def split_candidates(sdp: str):
    """The answer without its a=candidate lines, and those candidates in candidate-init form."""
    lines, cands, mline, mid, ufrag = [], [], -1, None, None
    for line in sdp.splitlines():
        if line.startswith("m="):
            mline += 1
            mid = None
        elif line.startswith("a=mid:"):
            mid = line[6:]
        elif line.startswith("a=ice-ufrag:"):
            ufrag = line[12:]
        if line.startswith("a=candidate:"):
            cands.append({"candidate": line[2:], "sdpMid": mid, "sdpMLineIndex": mline, "usernameFragment": ufrag})
            continue
        if line == "a=end-of-candidates":
            continue
        lines.append(line)
    seen, unique = set(), []
    for c in cands:
        if c["candidate"] not in seen:
            seen.add(c["candidate"])
            unique.append(c)
    return "\r\n".join(lines) + "\r\n", unique


async def main():
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    chans = {}

    @pc.on("track")
    def on_track(track):
        out({"type": "track", "kind": track.kind, "id": track.id})

    @pc.on("datachannel")
    def on_dc(ch):
        chans[ch.label] = ch
        out({"type": "open", "label": ch.label, "ordered": ch.ordered, "maxRetransmits": ch.maxRetransmits})
        if ch.label == "frames":
            @ch.on("message")
            def on_msg(m):
                if isinstance(m, str):
                    out({"type": "frame", "seq": -1, "len": len(m), "ok": False, "latency_ms": -1})
                else:
                    out({"type": "frame", **check_frame(m)})

            @ch.on("close")
            def on_close():
                out({"type": "closed", "label": "frames"})

    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    out({"event": "rtc.ready", "arg": {"session_id": SESSION}})
    while True:
        line = await reader.readline()
        if not line:
            break
        m = json.loads(line)
        ev, cmd = m.get("event"), m.get("cmd")
        if ev == "rtc.offer":
            sdp = m["arg"]["sdp"]
            out({"type": "offer", "sdp": sdp})
            await pc.setRemoteDescription(RTCSessionDescription(sdp, "offer"))
            await pc.setLocalDescription(await pc.createAnswer())  # gathers; no trickle in aiortc
            answer, cands = split_candidates(pc.localDescription.sdp)
            # aiortc declares 64 KiB but reassembles larger messages.
            answer = answer.replace("a=max-message-size:65536", "a=max-message-size:262144")
            ice = [{"event": "rtc.ice", "arg": {"session_id": SESSION, "candidate": json.dumps(c)}} for c in cands]
            ans = {"event": "rtc.answer", "arg": {"session_id": SESSION, "sdp": answer}}
            for o in (ice + [ans]) if EARLY else ([ans] + ice):
                out(o)
        elif ev == "rtc.ice":
            c = json.loads(m["arg"]["candidate"])
            if not c.get("candidate"):
                continue
            cand = candidate_from_sdp(c["candidate"].split(":", 1)[1])
            cand.sdpMid, cand.sdpMLineIndex = c.get("sdpMid"), c.get("sdpMLineIndex")
            await pc.addIceCandidate(cand)
        elif cmd == "input":
            ch = chans.get("input")
            for msg in m.get("messages", []):
                ch.send(json.dumps(msg))
        elif cmd == "close":
            await pc.close()
        elif cmd == "quit":
            break
    await pc.close()


asyncio.run(main())
