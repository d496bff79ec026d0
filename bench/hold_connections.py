#!/usr/bin/env python3
"""Opens N keep-alive connections to 127.0.0.1:PORT, sends one request on each and reads its
answer, then holds them idle. Prints "ready N" once all are idle; on a line "check" on
standard input, sends one more request on each and prints "alive K" (K answered), then ends.

usage: hold_connections.py PORT N
"""
import resource
import selectors
import socket
import sys

REQUEST = b"GET /other HTTP/1.1\r\nHost: x\r\n\r\n"


def main():
    port, n = int(sys.argv[1]), int(sys.argv[2])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    socks = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port))
        socks.append(s)
    answered = round_trip(socks)
    print(f"ready {answered}", flush=True)
    for line in sys.stdin:
        if line.strip() == "check":
            print(f"alive {round_trip(socks)}", flush=True)
            return


def round_trip(socks):
    """Sends the request on every socket and waits for the end of each answer's head and body."""
    sel = selectors.DefaultSelector()
    for s in socks:
        s.setblocking(True)
        s.sendall(REQUEST)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, b"")
    answered = 0
    pending = len(socks)
    while pending:
        events = sel.select(timeout=30)
        if not events:
            break
        for key, _ in events:
            s = key.fileobj
            try:
                chunk = s.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                sel.unregister(s)
                pending -= 1
                continue
            got = key.data + chunk
            head_end = got.find(b"\r\n\r\n")
            if head_end >= 0:
                length = 0
                for line in got[:head_end].split(b"\r\n"):
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":")[1])
                if len(got) >= head_end + 4 + length:
                    sel.unregister(s)
                    pending -= 1
                    answered += 1
                    continue
            sel.modify(s, selectors.EVENT_READ, got)
    sel.close()
    return answered


if __name__ == "__main__":
    main()
