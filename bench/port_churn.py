#!/usr/bin/env python3
"""Opens and closes loopback connections in a loop, so that the kernel keeps handing out
ports of its ephemeral range while something else runs: the stress under which test servers
must still never lose their port.

usage: bench/port_churn.py [--rate N] [--seconds S] [--while-pid PID]
  --rate N        connections a second (default 300)
  --seconds S     stop after S seconds (default 3600), or on SIGTERM or SIGINT
  --while-pid P   stop as soon as process P has ended
Prints how many connections it made when it stops. Loopback only.
"""
import argparse
import os
import signal
import socket
import threading
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rate", type=float, default=300)
    ap.add_argument("--seconds", type=float, default=3600)
    ap.add_argument("--while-pid", type=int, default=0)
    a = ap.parse_args()

    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(512)
    port = server.getsockname()[1]

    def accept():
        while True:
            try:
                conn, _ = server.accept()
            except OSError:
                return
            conn.close()

    threading.Thread(target=accept, daemon=True).start()
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    made = 0
    start = time.monotonic()
    while time.monotonic() - start < a.seconds and not stop:
        if a.while_pid:
            try:
                os.kill(a.while_pid, 0)
            except ProcessLookupError:
                break
        c = socket.socket()
        try:
            c.connect(("127.0.0.1", port))
            made += 1
        except OSError:
            pass
        c.close()
        # Paced, so that the ephemeral range is churned but never used up.
        time.sleep(max(0.0, start + made / a.rate - time.monotonic()))
    server.close()
    print(f"port_churn: {made} connections to 127.0.0.1:{port} in {time.monotonic() - start:.0f} s")


if __name__ == "__main__":
    main()
