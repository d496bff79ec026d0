#!/usr/bin/env python3
"""The clients and the report of bench/replicas.sh, on loopback.

  replicas.py load PORT PROJECT LENGTH EXPORTERS SMALL PAUSE LOG
      until SIGTERM: EXPORTERS clients export PROJECT (GET /quorv/excel/quorv) one after
      another, each answer expected to be 200 with a workbook of LENGTH bytes starting "PK";
      SMALL clients ask for GET /quorv/nothing, expected 404, pausing PAUSE s between
      requests (and any client after a failed request). Every client keeps one keep-alive connection to PORT (opened again after a
      failure or a "Connection: close"). Each request is one line of LOG, tab-separated:
      start end kind status ok|failed reason served-by id (times in seconds since the epoch;
      served-by from the balancer's X-Served-By, "-" without it). On SIGTERM the requests in
      progress are finished and the clients stop.
  replicas.py watch STATS_URL BACKEND OUT
      until SIGTERM, 10 times a second, the balancer's view of BACKEND's servers (from its
      CSV statistics at STATS_URL) as lines "time name=status,sessions ..." in OUT
  replicas.py report LOG EVENTS STATES BALANCER_LOG
      reads the request log, the events the script noted, the watcher's states and the
      balancer's request log, and prints the Markdown tables of the run
"""
import collections
import csv
import datetime
import http.client
import io
import re
import signal
import sys
import threading
import time
import urllib.request

stop = threading.Event()


def on_term(*_):
    stop.set()


def load(port, project, length, exporters, small, pause, log_path):
    lock = threading.Lock()
    out = open(log_path, "w", buffering=1)

    def client(kind, index):
        conn = None
        n = 0
        path = "/quorv/excel/quorv" if kind == "export" else "/quorv/nothing"
        while not stop.is_set():
            n += 1
            rid = f"{kind[0]}{index}-{n}"
            headers = {"x-bench-id": rid}
            if kind == "export":
                headers["x-request-project"] = project
            status, reason, served = "-", "", "-"
            t0 = time.time()
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
                conn.request("GET", path, headers=headers)
                resp = conn.getresponse()
                body = resp.read()
                status = resp.status
                served = resp.getheader("X-Served-By") or "-"
                if kind == "export":
                    if status != 200:
                        reason = f"status {status}"
                    elif body[:2] != b"PK":
                        reason = "not a workbook"
                    elif len(body) != length:
                        reason = f"{len(body)} bytes, not {length}"
                elif status != 404:
                    reason = f"status {status}"
                if resp.will_close:
                    conn.close()
                    conn = None
            except Exception as e:  # any failure of the exchange is a failed request
                reason = type(e).__name__
                if str(e):
                    reason += ": " + str(e).replace("\t", " ").replace("\n", " ")[:80]
                if conn is not None:
                    conn.close()
                conn = None
            t1 = time.time()
            ok = "failed" if reason else "ok"
            with lock:
                out.write(f"{t0:.3f}\t{t1:.3f}\t{kind}\t{status}\t{ok}\t{reason or '-'}\t"
                          f"{served}\t{rid}\n")
            # The small clients pace themselves; a failed client pauses as long before it
            # tries again, rather than spinning on quick refusals.
            if (kind == "small" or reason) and pause > 0:
                stop.wait(pause)

    threads = [threading.Thread(target=client, args=("export", i)) for i in range(exporters)]
    threads += [threading.Thread(target=client, args=("small", i)) for i in range(small)]
    for t in threads:
        t.start()
    while not stop.is_set():
        stop.wait(1)
    for t in threads:
        t.join()


def watch(url, backend, out_path):
    with open(out_path, "w", buffering=1) as out:
        while not stop.is_set():
            t = time.time()
            try:
                with urllib.request.urlopen(url, timeout=1) as r:
                    text = r.read().decode()
                rows = csv.DictReader(io.StringIO(text.lstrip("# ")))
                states = [f"{row['svname']}={row['status'].replace(' ', '')},{row['scur']}"
                          for row in rows
                          if row["pxname"] == backend and row["svname"] not in
                          ("FRONTEND", "BACKEND")]
                out.write(f"{t:.3f} {' '.join(states)}\n")
            except OSError as e:
                out.write(f"{t:.3f} error {type(e).__name__}\n")
            stop.wait(0.1)


# ---- the report

Request = collections.namedtuple("Request", "start end kind status ok reason served id")


def read_requests(path):
    out = []
    with open(path) as f:
        for line in f:
            p = line.rstrip("\n").split("\t")
            if len(p) != 8:
                continue
            out.append(Request(float(p[0]), float(p[1]), p[2], p[3], p[4] == "ok", p[5], p[6],
                               p[7]))
    return out


def read_events(path):
    """Lines "kind key=value ...": a list of (kind, dict) in their order."""
    out = []
    with open(path) as f:
        for line in f:
            words = line.split()
            if not words:
                continue
            fields = {}
            for w in words[1:]:
                k, _, v = w.partition("=")
                fields[k] = v
            out.append((words[0], fields))
    return out


def read_states(path):
    """[(time, {server: (status, sessions)})]"""
    out = []
    with open(path) as f:
        for line in f:
            words = line.split()
            if len(words) < 2 or words[1] == "error":
                continue
            servers = {}
            for w in words[1:]:
                name, _, rest = w.partition("=")
                status, _, sessions = rest.rpartition(",")
                servers[name] = (status, int(sessions or 0))
            out.append((float(words[0]), servers))
    return out


# The balancer's request lines (option httplog): the date its first byte came, the server,
# the timers, the status, the termination state, the retries ("+" when redispatched) and the
# captured request id.
BALANCER_LINE = re.compile(
    r"\[(?P<date>\d+/\w+/\d+:\d+:\d+:\d+\.\d+)\] \S+ (?P<backend>[^ /]+)/(?P<server>\S+) "
    r"(?P<TR>-?\d+)/(?P<Tw>-?\d+)/(?P<Tc>-?\d+)/(?P<Tr>-?\d+)/(?P<Ta>\+?-?\d+) "
    r"(?P<status>-?\d+) \S+ \S+ \S+ (?P<term>\S+) \d+/\d+/\d+/\d+/(?P<retries>\+?\d+) "
    r"\d+/\d+ \{(?P<id>[^}]*)\} \"")


def read_balancer(path):
    out = []
    with open(path, errors="replace") as f:
        for line in f:
            m = BALANCER_LINE.search(line)
            if m:
                d = m.groupdict()
                # The balancer writes its local time, as this process reads it.
                d["accept"] = datetime.datetime.strptime(
                    d["date"], "%d/%b/%Y:%H:%M:%S.%f").timestamp()
                d["Ta"] = int(d["Ta"].lstrip("+"))
                d["redispatched"] = d["retries"].startswith("+")
                d["retries"] = int(d["retries"].lstrip("+"))
                out.append(d)
    return out


TITLES = {"steady": "steady load", "restart": "rolling restart", "kill": "killed replica",
          "failover": "Redis Cluster failover"}


def verdict(ok):
    return "met" if ok else "**missed**"


def seconds(x):
    return "-" if x is None else f"{x:.2f} s"


def failures_text(reqs, t0, limit=6):
    """The failures' reasons with how many and when (seconds after t0)."""
    by = collections.OrderedDict()
    for r in reqs:
        if not r.ok:
            by.setdefault(f"{r.kind}: {r.reason}", []).append(r.start - t0)
    if not by:
        return "none"
    parts = []
    for reason, times in list(by.items())[:limit]:
        span = f"{min(times):.2f} s" if len(times) == 1 else \
            f"{min(times):.2f}-{max(times):.2f} s"
        parts.append(f"{len(times)} × {reason} (started at {span})")
    if len(by) > limit:
        parts.append(f"{len(by) - limit} more kinds")
    return "; ".join(parts).replace("|", "/")


def counts(reqs):
    e = [r for r in reqs if r.kind == "export"]
    s = [r for r in reqs if r.kind == "small"]
    return (len(e), sum(not r.ok for r in e), len(s), sum(not r.ok for r in s))


def report(log_path, events_path, states_path, balancer_path):
    reqs = read_requests(log_path)
    events = read_events(events_path)
    states = read_states(states_path)
    lines = read_balancer(balancer_path)
    phases = [(f["name"], float(f["start"]), float(f["end"])) for k, f in events if k == "phase"]

    def within(start, end):
        return [r for r in reqs if start <= r.start < end]

    def first_state(server, after, until, test):
        for ts, servers in states:
            if after <= ts <= until and server in servers and test(servers[server][0]):
                return ts
        return None

    summary = []
    detail = []
    for name, start, end in phases:
        rs = within(start, end)
        ne, fe, ns, fs = counts(rs)
        row = {"name": name, "span": end - start, "exports": ne, "exports_failed": fe,
               "small": ns, "small_failed": fs, "failures": failures_text(rs, start)}
        retried = [d for d in lines if start <= d["accept"] < end and d["retries"] > 0]
        row["retried"] = len(retried)
        row["name"] = TITLES.get(name, name)
        if name == "steady":
            row["target"] = "0 failed"
            row["met"] = fe + fs == 0
        elif name == "restart":
            restarts = [f for k, f in events if k == "restart"]
            ok = fe + fs == 0
            detail.append("### Rolling restart, replica by replica\n")
            detail.append("| replica | exit status after SIGTERM | balancer's DOWN after SIGTERM "
                          "| listener closed after SIGTERM | process ended after SIGTERM "
                          "| DOWN while the process served | UP after the new start | |")
            detail.append("|---|---|---|---|---|---|---|---|")
            for f in restarts:
                t = float(f["term"])
                down = first_state(f["server"], t, t + 60, lambda s: s.startswith("DOWN") or
                                   s.startswith("NOLB") or s.startswith("MAINT"))
                closed = float(f["closed"]) if f.get("closed", "-") != "-" else None
                ended = float(f["ended"]) if f.get("ended", "-") != "-" else None
                up = float(f["up"]) if f.get("up", "-") != "-" else None
                started = float(f["started"]) if f.get("started", "-") != "-" else None
                first_down = down is not None and closed is not None and down < closed
                fine = f["status"] == "0" and first_down and up is not None
                ok = ok and fine
                detail.append(
                    f"| {f['server']} | {f['status']} | {seconds(down and down - t)} "
                    f"| {seconds(closed and closed - t)} | {seconds(ended and ended - t)} "
                    f"| {'yes' if first_down else 'no'} "
                    f"| {seconds(up and started and up - started)} | {verdict(fine)} |")
            detail.append("")
            row["target"] = ("0 failed; each replica exits 0, is marked DOWN before its "
                             "listener closes, and comes back UP")
            row["met"] = ok
        elif name == "kill":
            f = next(f for k, f in events if k == "kill")
            t = float(f["at"])
            held = int(f["held"])
            # The requests the balancer had sent to it and not yet finished when it died: its
            # log names the server that answered in the end, so a request retried elsewhere
            # is found through the requests that ran across the kill with retries.
            across = [d for d in lines if d["accept"] <= t <= d["accept"] + d["Ta"] / 1000]
            on_it = [d for d in across if d["server"] == f["server"]]
            saved = [d for d in across if d["server"] != f["server"] and d["retries"] > 0]
            limit = max(held, len(on_it) + len(saved))
            row["target"] = (f"failed ≤ requests it held at the kill: {limit} (by its metrics "
                             f"just before: {held}; by the balancer's log: {len(on_it)} ended "
                             f"there, {len(saved)} retried elsewhere)")
            row["met"] = fe + fs <= limit
            up = float(f["up"]) if f.get("up", "-") != "-" else None
            detail.append("### Killed replica\n")
            detail.append("| measure | figure |")
            detail.append("|---|---|")
            detail.append(f"| replica killed (SIGKILL) | {f['server']}, {t - start:.2f} s into "
                          f"the phase |")
            detail.append(f"| requests it held, by its metrics just before (exports among them) "
                          f"| {held} ({f['held_exports']}) |")
            detail.append(f"| requests running across the kill (balancer's log): ended on it, "
                          f"retried on another replica | {len(on_it)}, {len(saved)} |")
            fails = [r for r in rs if not r.ok]
            detail.append(f"| failed requests of the phase | {len(fails)} "
                          f"({failures_text(rs, t)}, times after the kill) |")
            down = first_state(f["server"], t, t + 60, lambda s: s.startswith("DOWN"))
            detail.append(f"| balancer marks it DOWN after the kill | {seconds(down and down - t)} |")
            detail.append(f"| started again, UP after the new start | "
                          f"{seconds(up and up - float(f['started']))} |")
            detail.append("")
        elif name == "failover":
            f = next(f for k, f in events if k == "failover")
            t = float(f["at"])
            promoted = float(f["promoted"]) if f.get("promoted", "-") != "-" else None
            exports = sorted((r for r in rs if r.kind == "export"), key=lambda r: r.start)
            failed = [r for r in exports if not r.ok]
            last_fail = max((r.end for r in failed), default=None)
            recovered = None
            if failed:
                later = [r for r in exports if r.ok and r.start >= max(r2.start for r2 in failed)]
                recovered = later[0].end if later else None
            elif exports:
                recovered = t
            # From each sample with no server UP to the next sample.
            all_down = sum(b[0] - a[0] for a, b in zip(states, states[1:])
                           if start <= a[0] < end and a[1] and
                           all(not s.startswith("UP") for s, _ in a[1].values()))
            row["target"] = "exports recover"
            row["met"] = recovered is not None and (not failed or recovered > last_fail)
            detail.append("### Redis Cluster failover\n")
            detail.append("| measure | figure |")
            detail.append("|---|---|")
            detail.append(f"| master killed (SIGKILL) | the owner of slot {f['slot']} (key "
                          f"authToken), {t - start:.2f} s into the phase |")
            detail.append(f"| its replica promoted (seen in CLUSTER NODES) | "
                          f"{seconds(promoted and promoted - t)} after the kill |")
            detail.append(f"| exports during the phase, failed | {len(exports)}, {len(failed)} |")
            if failed:
                detail.append(f"| failed exports: first started, last ended (after the kill) | "
                              f"{failed[0].start - t:.2f} s, {last_fail - t:.2f} s |")
            detail.append(f"| exports succeed again (end of the first good export started after "
                          f"the last failed one), after the kill | "
                          f"{seconds(recovered and recovered - t)} |")
            detail.append(f"| small requests (need no Redis) failed | {fs} of {ns} |")
            detail.append(f"| the balancer had no replica UP (all marked DOWN) "
                          f"| {f'for {all_down:.2f} s' if all_down else 'never'} |")
            detail.append(f"| failures | {failures_text(rs, t)} (times after the kill) |")
            detail.append("")
        else:
            row["target"] = "-"
            row["met"] = True
        summary.append(row)

    print("| phase | time | exports (failed) | small requests (failed) | retried by the "
          "balancer | failures (reason, when into the phase) | target | |")
    print("|---|---|---|---|---|---|---|---|")
    for r in summary:
        print(f"| {r['name']} | {r['span']:.1f} s | {r['exports']} ({r['exports_failed']}) "
              f"| {r['small']} ({r['small_failed']}) | {r['retried']} | {r['failures']} "
              f"| {r['target']} | {verdict(r['met'])} |")
    print()
    print("\n".join(detail))
    served = collections.Counter(r.served for r in reqs if r.ok)
    print("Answers by replica (whole run): " +
          ", ".join(f"{k} {v}" for k, v in sorted(served.items())))
    missed = [r["name"] for r in summary if not r["met"]]
    print()
    print("Missed: " + ", ".join(missed) if missed else "Every target met.")


def main():
    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGINT, on_term)
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "load":
        port, project, length, exporters, small, pause, log_path = args
        load(int(port), project, int(length), int(exporters), int(small), float(pause), log_path)
    elif cmd == "watch":
        watch(*args)
    elif cmd == "report":
        report(*args)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
