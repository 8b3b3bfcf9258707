"""A small RFB (VNC) client for the bench: asks for Tight with JPEG at a given
quality level, then for an incremental update at a fixed rate, and counts the
updates and bytes it gets. Only what the bench needs: no decoding of pixels."""

import socket
import struct
import time


class RfbClient:
    def __init__(self, port, quality_level=4, compress_level=1, timeout=10.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = bytearray()
        self.bytes = 0
        self._handshake(quality_level, compress_level)

    def _read(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(max(65536, n - len(self.buf)))
            if not chunk:
                raise ConnectionError("server closed the connection")
            self.buf += chunk
        out = bytes(self.buf[:n])
        del self.buf[:n]
        self.bytes += n
        return out

    def _handshake(self, quality_level, compress_level):
        version = self._read(12)
        if not version.startswith(b"RFB 003."):
            raise ConnectionError(f"not an RFB server: {version!r}")
        self.sock.sendall(b"RFB 003.008\n")
        (count,) = struct.unpack("B", self._read(1))
        if count == 0:
            (n,) = struct.unpack(">I", self._read(4))
            raise ConnectionError(self._read(n).decode(errors="replace"))
        types = self._read(count)
        if 1 not in types:
            raise ConnectionError(f"no 'None' security type offered: {list(types)}")
        self.sock.sendall(b"\x01")
        (result,) = struct.unpack(">I", self._read(4))
        if result != 0:
            raise ConnectionError("security handshake failed")
        self.sock.sendall(b"\x01")  # shared
        self.width, self.height = struct.unpack(">HH", self._read(4))
        self._read(16)  # the server's pixel format
        (n,) = struct.unpack(">I", self._read(4))
        self.name = self._read(n)
        # 32 bpp, depth 24, little endian, true colour, 8 bits a channel: Tight pixels are 3 bytes.
        self.sock.sendall(struct.pack(">BxxxBBBBHHHBBBxxx", 0, 32, 24, 0, 1, 255, 255, 255, 16, 8, 0))
        encodings = [7, -32 + quality_level, -256 + compress_level]  # Tight, JPEG quality, zlib level
        self.sock.sendall(struct.pack(">BxH", 2, len(encodings)) + b"".join(struct.pack(">i", e) for e in encodings))

    def request(self, incremental=True):
        self.sock.sendall(struct.pack(">BBHHHH", 3, 1 if incremental else 0, 0, 0, self.width, self.height))

    def _compact(self):
        (b,) = self._read(1)
        n = b & 0x7F
        if b & 0x80:
            (b,) = self._read(1)
            n |= (b & 0x7F) << 7
            if b & 0x80:
                (b,) = self._read(1)
                n |= b << 14
        return n

    def _tight(self, w, h):
        (ctl,) = self._read(1)
        kind = ctl >> 4
        if kind == 0x8:  # fill
            self._read(3)
        elif kind == 0x9:  # JPEG
            self._read(self._compact())
        elif kind & 0x8 == 0:  # basic: optional filter, then zlib data (raw when short)
            filt = self._read(1)[0] if ctl & 0x40 else 0
            if filt == 1:  # palette
                colours = self._read(1)[0] + 1
                self._read(colours * 3)
                size = ((w + 7) // 8) * h if colours == 2 else w * h
            elif filt in (0, 2):
                size = w * h * 3
            else:
                raise ValueError(f"unknown Tight filter {filt}")
            self._read(size if size < 12 else self._compact())
        else:
            raise ValueError(f"bad Tight control byte {ctl:#x}")

    def read_update(self):
        """Reads messages until a framebuffer update; answers its rectangle count."""
        while True:
            (kind,) = self._read(1)
            if kind == 0:
                break
            if kind == 1:  # colour map
                _, _, n = struct.unpack(">xHH", self._read(5))
                self._read(n * 6)
            elif kind == 2:  # bell
                pass
            elif kind == 3:  # cut text
                (n,) = struct.unpack(">xxxI", self._read(7))
                self._read(n)
            else:
                raise ValueError(f"unexpected server message {kind}")
        (count,) = struct.unpack(">xH", self._read(3))
        for _ in range(count):
            x, y, w, h, enc = struct.unpack(">HHHHi", self._read(12))
            if enc == 0:
                self._read(w * h * 4)
            elif enc == 7:
                self._tight(w, h)
            elif enc == 1:
                self._read(4)
            else:
                raise ValueError(f"unexpected encoding {enc}")
        return count

    def close(self):
        self.sock.close()


def run_at_rate(client, fps, seconds, on_start=None):
    """Full update first, then incremental requests at `fps` for `seconds`.
    Answers (updates with rectangles, bytes of them)."""
    client.request(incremental=False)
    client.read_update()
    if on_start:
        on_start()
    start_bytes = client.bytes
    updates = 0
    period = 1.0 / fps
    start = time.monotonic()
    next_at = start
    while time.monotonic() - start < seconds:
        client.request()
        if client.read_update() > 0:
            updates += 1
        next_at += period
        delay = next_at - time.monotonic()
        if delay > 0:
            time.sleep(delay)
    return updates, client.bytes - start_bytes
