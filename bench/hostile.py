#!/usr/bin/env python3
"""The clients of bench/hostile.sh, on loopback.

  hostile.py bomb FILE [MIB]
      writes a gzip member of MIB (1024) MiB of zeros to FILE, compressed as it goes
  hostile.py attack PORT TLS_PORT SECONDS BOMB_FILE UPLOADS BOMBS EXPORTS IDLE HANDSHAKES
                    [BODY_REQUEST]
      from one process, with non-blocking sockets, for SECONDS:
        UPLOADS     BODY_REQUEST (default "POST /quorv/excel/quorv") declaring 1,000,000
                    bytes: 64 KiB of body at once, then one byte a second
        BOMBS       the same request with "Content-Encoding: gzip" and BOMB_FILE as the body
        EXPORTS     GET /quorv/excel/quorv for project "big", all opened first, each reset
                    (SO_LINGER 0) by this client EXPORT_HOLD s after it was sent: time for
                    quorv to read it and start, and for the probe to see the turns taken
        IDLE        connections holding still: half send nothing, half make one request
                    for a 404 and keep the connection
        HANDSHAKES  connections to TLS_PORT stalling the handshake: half send nothing, half
                    a ClientHello cut short
      Idle connections and handshakes that quorv closes are opened again at once. At the
      end every socket is closed, and one Markdown table row per kind is printed.
  hostile.py probe PORT OPS_PORT SECONDS
      meanwhile, 50 times a second, GET /quorv/nothing on a fresh connection (a 5 s time
      limit, which a request that gets no answer counts as its latency), and 10 times a
      second GET /-/readyz on OPS_PORT; prints "latency p50 p99 max n statuses" and
      "readyz statuses" lines
"""
import collections
import errno
import random
import resource
import selectors
import socket
import struct
import sys
import threading
import time
import zlib

EXPORT_HOLD = 1.0
UPLOAD_LENGTH = 1_000_000
UPLOAD_FIRST = 64 << 10


def bomb(path, mib=1024):
    # wbits 31: a gzip member
    z = zlib.compressobj(9, zlib.DEFLATED, 31)
    zeros = bytes(1 << 20)
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(z.compress(zeros))
        f.write(z.flush())


def client_hello_start():
    """The first 80 bytes of a TLS ClientHello whose record announces 512 bytes."""
    body = b"\x03\x03" + bytes(32) + b"\x00" + b"\x00\x02\x13\x01" + b"\x01\x00"
    hello = b"\x01" + (508).to_bytes(3, "big") + body
    return (b"\x16\x03\x01" + (512).to_bytes(2, "big") + hello + bytes(80))[:80]


class Conn:
    __slots__ = ("kind", "sock", "out", "sent", "got", "status", "opened", "connected",
                 "trickle", "variant")

    def __init__(self, kind, variant):
        self.kind, self.variant = kind, variant
        self.sock, self.out, self.sent = None, b"", 0
        self.got, self.status = b"", None
        self.opened = self.connected = None
        self.trickle = 0  # bytes of body still to trickle


class Attack:
    def __init__(self, port, tls_port, seconds, body, request):
        self.port, self.tls_port, self.seconds = port, tls_port, seconds
        self.sel = selectors.DefaultSelector()
        self.start = time.monotonic()
        self.body = body
        request = request.encode()
        upload_head = (request + b" HTTP/1.1\r\nHost: x\r\n"
                       b"Content-Type: application/octet-stream\r\n"
                       b"Content-Length: %d\r\n\r\n" % UPLOAD_LENGTH)
        self.payload = {
            "upload": memoryview(upload_head + bytes(UPLOAD_FIRST)),
            "bomb": memoryview(request + b" HTTP/1.1\r\nHost: x\r\n"
                               b"Content-Type: application/json\r\nContent-Encoding: gzip\r\n"
                               b"Content-Length: %d\r\n\r\n" % len(body) + body),
            "export": memoryview(b"GET /quorv/excel/quorv HTTP/1.1\r\nHost: x\r\n"
                                 b"x-request-project: big\r\n\r\n"),
            "idle": memoryview(b"GET /quorv/nothing HTTP/1.1\r\nHost: x\r\n\r\n"),
            "tls": memoryview(client_hello_start()),
        }
        self.stats = collections.defaultdict(collections.Counter)
        self.lifetimes = collections.defaultdict(list)  # seconds until quorv closed them
        self.live = set()
        self.to_open = []
        self.resets = collections.deque()  # (when, export) in the order they were sent

    def now(self):
        return time.monotonic() - self.start

    def open(self, c):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        c.sock, c.sent, c.got, c.status, c.opened, c.connected = s, 0, b"", None, self.now(), None
        # Idle ones of variant 0 and handshakes of variant 0 send nothing at all.
        silent = c.kind in ("idle", "tls") and c.variant == 0
        c.out = b"" if silent else self.payload[c.kind]
        c.trickle = UPLOAD_LENGTH - UPLOAD_FIRST if c.kind == "upload" else 0
        err = s.connect_ex(("127.0.0.1", self.tls_port if c.kind == "tls" else self.port))
        if err not in (0, errno.EINPROGRESS):
            self.stats[c.kind]["connect failed"] += 1
            s.close()
            return
        self.live.add(c)
        self.sel.register(s, selectors.EVENT_WRITE, c)
        self.stats[c.kind]["opened"] += 1

    def drop(self, c, why):
        self.sel.unregister(c.sock)
        c.sock.close()
        self.live.discard(c)
        self.stats[c.kind][why] += 1
        if why != "reset by us":
            self.lifetimes[c.kind].append(self.now() - c.opened)
        if c.kind in ("idle", "tls") and why != "reset by us" and self.now() < self.seconds:
            self.stats[c.kind]["opened again"] += 1
            self.to_open.append(c)

    def writable(self, c):
        if c.connected is None:
            err = c.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if err:
                return self.drop(c, "connect failed")
            c.connected = self.now()
        while c.sent < len(c.out):
            try:
                n = c.sock.send(c.out[c.sent:c.sent + (1 << 20)])
            except BlockingIOError:
                return
            except OSError:
                return self.drop(c, "closed by quorv while sending")
            c.sent += n
        if c.kind == "export" and c.out:
            c.out = b""
            self.resets.append((self.now() + EXPORT_HOLD, c))
        self.sel.modify(c.sock, selectors.EVENT_READ, c)

    def readable(self, c):
        try:
            chunk = c.sock.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            chunk = None
        if chunk and c.status is None:
            c.got += chunk[:64]
            if b"\r\n" in c.got or c.kind == "tls":
                line = c.got.split(b"\r\n")[0].split(b" ")
                c.status = line[1].decode() if c.kind != "tls" and len(line) > 1 else "bytes"
                self.stats[c.kind]["answered " + c.status] += 1
        if not chunk:
            self.drop(c, "closed by quorv" if chunk == b"" else "reset by quorv")

    def tick(self):
        """Once a second: one more byte from every upload whose first part has gone."""
        for c in list(self.live):
            if c.kind == "upload" and c.sent >= len(c.out) and c.trickle > 0:
                try:
                    c.sock.send(b"\0")
                    c.trickle -= 1
                except BlockingIOError:
                    pass
                except OSError:
                    self.drop(c, "closed by quorv while sending")

    def run(self, counts):
        order = []
        for kind, n in counts.items():
            order += [Conn(kind, i % 2) for i in range(n)]
        # The exports in one burst, which takes every turn and waiting place at once; the rest
        # interleaved, so that every kind is under way from the first second.
        random.Random(1).shuffle(order)
        order.sort(key=lambda c: c.kind != "export")
        self.to_open = order
        next_tick = 1.0
        while self.now() < self.seconds:
            # Opened in batches, so the listen queue is not flooded in one go.
            batch, self.to_open = self.to_open[:200], self.to_open[200:]
            for c in batch:
                self.open(c)
            for key, ev in self.sel.select(timeout=0.05):
                c = key.data
                if c.sock is None or c not in self.live:
                    continue
                if ev & selectors.EVENT_WRITE:
                    self.writable(c)
                elif ev & selectors.EVENT_READ:
                    self.readable(c)
            while self.resets and self.resets[0][0] <= self.now():
                c = self.resets.popleft()[1]
                if c in self.live:
                    c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    self.drop(c, "reset by us")
            if self.now() >= next_tick:
                next_tick += 1.0
                self.tick()
        for c in list(self.live):
            self.stats[c.kind]["open at the end"] += 1
            self.sel.unregister(c.sock)
            c.sock.close()
        for kind, n in counts.items():
            st = self.stats[kind]
            parts = [f"{v} {k}" for k, v in sorted(st.items()) if k != "opened"]
            life = sorted(self.lifetimes[kind])
            if life:
                parts.append(f"closed by quorv after {life[len(life) // 2]:.1f} s (median), "
                             f"{life[0]:.1f}-{life[-1]:.1f} s")
            print(f"| {kind} ({n}) | {st['opened']} connections: {', '.join(parts)} |", flush=True)


def probe(port, ops_port, seconds):
    start = time.monotonic()
    lat, statuses, ready = [], collections.Counter(), []

    def get(p, path, limit):
        t = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", p), timeout=limit) as s:
                s.settimeout(max(0.001, limit - (time.monotonic() - t)))
                s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % path)
                got = b""
                while True:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    got += chunk
                    # The head and a body as long as it says.
                    head, sep, body = got.partition(b"\r\n\r\n")
                    if sep:
                        n = [int(x.split(b":")[1]) for x in head.split(b"\r\n")
                             if x.lower().startswith(b"content-length:")]
                        if n and len(body) >= n[0]:
                            break
                    s.settimeout(max(0.001, limit - (time.monotonic() - t)))
            status = got.split(b" ")[1].decode() if got.startswith(b"HTTP/") else "no answer"
        except socket.timeout:
            status = "timeout"
        except OSError as e:
            status = errno.errorcode.get(e.errno, "error")
        return min(limit, time.monotonic() - t), status

    def readiness():
        n = 0
        while time.monotonic() - start < seconds:
            t, status = get(ops_port, b"/-/readyz", 2.0)
            ready.append((time.monotonic() - start, status))
            n += 1
            time.sleep(max(0.0, start + n * 0.1 - time.monotonic()))

    th = threading.Thread(target=readiness)
    th.start()
    n = 0
    while time.monotonic() - start < seconds:
        t, status = get(port, b"/quorv/nothing", 5.0)
        lat.append(t)
        statuses[status] += 1
        n += 1
        time.sleep(max(0.0, start + n * 0.02 - time.monotonic()))
    th.join()
    lat.sort()

    def pct(q):
        return lat[min(len(lat) - 1, int(q * len(lat)))] * 1000

    print(f"latency {pct(0.5):.2f} {pct(0.99):.2f} {lat[-1] * 1000:.2f} {len(lat)} "
          + ",".join(f"{k}:{v}" for k, v in statuses.most_common()))
    rs = collections.Counter(s for _, s in ready)
    not_ready = [t for t, s in ready if s != "200"]
    span = f"{not_ready[0]:.1f}-{not_ready[-1]:.1f}" if not_ready else "-"
    print("readyz " + ",".join(f"{k}:{v}" for k, v in rs.most_common()) + f" {span}")


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "bomb":
        bomb(args[0], int(args[1]) if len(args) > 1 else 1024)
    elif cmd == "attack":
        port, tls_port, seconds = int(args[0]), int(args[1]), float(args[2])
        with open(args[3], "rb") as f:
            body = f.read()
        kinds = ("upload", "bomb", "export", "idle", "tls")
        counts = dict(zip(kinds, map(int, args[4:9])))
        request = args[9] if len(args) > 9 else "POST /quorv/excel/quorv"
        Attack(port, tls_port, seconds, body, request).run(counts)
    elif cmd == "probe":
        probe(int(args[0]), int(args[1]), float(args[2]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
