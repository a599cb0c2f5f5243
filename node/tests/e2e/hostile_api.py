#!/usr/bin/env python3
"""A hostile HTTP client: one abuse of a node's HTTP API at a time.

Each mode opens connections of its own, from loopback addresses it chooses
(127.a.b.c: Linux routes all of 127/8 to the loopback interface, so one
machine is as many clients as it likes), and reports what the node did as
one JSON object. `status_latency` is the honest client beside them: it asks
/status from 127.0.0.1 on one kept-alive connection and reports how long the
answers took.

    hostile_api.py 127.0.0.1:8545 idle --connections 5000 --seconds 10
    hostile_api.py 127.0.0.1:8545 preflights --seconds 10
    hostile_api.py 127.0.0.1:8545 many-addresses --seconds 10
    hostile_api.py 127.0.0.1:8545 blocks --seconds 10 --latency --every 0.25

Python standard library only; imported by hostile_test.py.
"""

import argparse
import json
import os
import socket
import sys
import threading
import time

from localnet import Background


def source_address(i):
    """The i-th loopback address of a flood, from 127.1.0.1 on (127.0.0.x is left to the tests' own peers)."""
    i += 1
    return f"127.{1 + (i >> 16) % 254}.{(i >> 8) & 255}.{i & 255 or 1}"


def connect(target, source=None, timeout=10.0):
    host, port = target.rsplit(":", 1)
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if source:
        s.bind((source, 0))
    s.settimeout(timeout)
    s.connect((host, int(port)))
    return s


def request(path, method="GET", headers=None, host="node"):
    lines = [f"{method} {path} HTTP/1.1", f"Host: {host}"]
    for k, v in (headers or {}).items():
        lines.append(f"{k}: {v}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def read_answers(s, want, deadline):
    """Reads until `want` answers (counted by their status lines) came, the peer closed or the deadline passed;
    the status codes seen, in order."""
    buf = b""
    codes = []
    while len(codes) < want:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        s.settimeout(left)
        try:
            got = s.recv(1 << 20)
        except (socket.timeout, ConnectionResetError, OSError):
            break
        if not got:
            break
        buf += got
        # Answers carry small bodies; the status line is all that is looked at.
        while True:
            at = buf.find(b"HTTP/1.1 ")
            if at < 0:
                buf = buf[-8:]
                break
            end = buf.find(b"\r\n\r\n", at)
            if end < 0:
                buf = buf[at:]
                break
            head = buf[at:end].decode("latin-1")
            codes.append(int(head[9:12]))
            length = 0
            for line in head.split("\r\n")[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value.strip())
            body_end = end + 4 + length
            if len(buf) < body_end:
                # The rest of the body is still to come: keep reading from its start.
                buf = buf[at:]
                more = body_end - at - len(buf)
                while more > 0 and time.monotonic() < deadline:
                    try:
                        chunk = s.recv(max(more, 65536))
                    except (socket.timeout, OSError):
                        return codes
                    if not chunk:
                        return codes
                    buf += chunk
                    more = body_end - at - len(buf)
                buf = buf[body_end - at:]
            else:
                buf = buf[body_end:]
    return codes


def outcome(mode, **kw):
    return dict(mode=mode, **kw)


# ----- the honest client -----

class StatusLatency(Background):
    """Asks /status every `every` seconds on one kept-alive connection from `source` until stopped; the answer
    times in milliseconds (a failed or refused answer counts as failed)."""

    join_seconds = 15

    def __init__(self, target, every=0.05, source="127.0.0.1"):
        super().__init__()
        self.target, self.every, self.source = target, every, source
        self.times, self.failed = [], 0

    def _run(self):
        s = None
        while not self.stop.is_set():
            try:
                if s is None:
                    s = connect(self.target, self.source)
                t0 = time.monotonic()
                s.sendall(request("/status"))
                codes = read_answers(s, 1, t0 + 10)
                took = (time.monotonic() - t0) * 1000
                if codes == [200]:
                    self.times.append(took)
                else:
                    self.failed += 1
                    s.close()
                    s = None
            except OSError:
                self.failed += 1
                if s:
                    s.close()
                s = None
            self.stop.wait(self.every)
        if s:
            s.close()

    def summary(self):
        t = sorted(self.times)
        if not t:
            return dict(answered=0, failed=self.failed)
        pick = lambda q: t[min(len(t) - 1, int(q * len(t)))]
        return dict(answered=len(t), failed=self.failed, median_ms=round(pick(0.5), 2), p99_ms=round(pick(0.99), 2),
                    max_ms=round(t[-1], 2))


# ----- the abuses -----

def idle(target, connections, per_address=16, hold=5.0, first=0):
    """Opens `connections` connections that send nothing, `per_address` from each loopback address, keeps them
    `hold` seconds, then reports how many the node accepted and how many it closed meanwhile. The sockets are
    returned still open when hold is 0 (the caller closes them)."""
    socks, refused = [], 0
    for i in range(connections):
        try:
            socks.append(connect(target, source_address(first + i // per_address), timeout=5))
        except OSError:
            refused += 1
    if hold == 0:
        return outcome("idle", opened=len(socks), refused=refused), socks
    time.sleep(hold)
    closed = 0
    for s in socks:
        s.setblocking(False)
        try:
            if s.recv(1) == b"":
                closed += 1
        except BlockingIOError:
            pass
        except OSError:
            closed += 1
        s.close()
    return outcome("idle", opened=len(socks), refused=refused, closed=closed)


class IdleFlood(Background):
    """Keeps `connections` connections that send nothing open to `target`, `per_address` from each loopback
    address from source_address(first) on, reopening every one the node closes, until stopped: what a node
    with a bounded number of descriptors must withstand. Counts the connections made and how many the node
    closed."""

    def __init__(self, target, connections, per_address=32, first=0):
        super().__init__()
        self.target, self.n, self.per, self.first = target, connections, per_address, first
        self.made = self.refused = self.closed = 0

    def _open(self, i):
        try:
            s = connect(self.target, source_address(self.first + i // self.per), timeout=2)
            s.setblocking(False)
            self.made += 1
            return s
        except OSError:
            self.refused += 1
            return None

    def _run(self):
        socks = [self._open(i) for i in range(self.n)]
        while not self.stop.wait(0.5):
            for i, s in enumerate(socks):
                if s is not None:
                    try:
                        while True:
                            got = s.recv(65536)
                            if not got:
                                raise ConnectionResetError
                    except BlockingIOError:
                        continue
                    except OSError:
                        self.closed += 1
                        s.close()
                socks[i] = self._open(i)
        for s in socks:
            if s is not None:
                s.close()

    def summary(self):
        return dict(connections=self.n, made=self.made, refused=self.refused, closed_by_node=self.closed)


def _flood(target, seconds, blob, per_blob, sources, workers):
    """Sends `blob` (`per_blob` pipelined requests) on connections from each source address in turn, reads the
    answers, and starts again, on `workers` threads; the answers by status code."""
    end = time.monotonic() + seconds
    counts = {}
    lock = threading.Lock()

    def work(w):
        k = w
        mine = {}
        while time.monotonic() < end:
            src = sources(k)
            k += workers
            try:
                s = connect(target, src, timeout=5)
            except OSError:
                mine["refused"] = mine.get("refused", 0) + 1
                time.sleep(0.01)
                continue
            try:
                s.sendall(blob)
                for code in read_answers(s, per_blob, min(end, time.monotonic() + 10)):
                    mine[code] = mine.get(code, 0) + 1
            except OSError:
                mine["reset"] = mine.get("reset", 0) + 1
            finally:
                s.close()
        with lock:
            for c, n in mine.items():
                counts[str(c)] = counts.get(str(c), 0) + n

    threads = [threading.Thread(target=work, args=(w,), daemon=True) for w in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(seconds + 30)
    return counts


def preflights(target, seconds=10.0, source="127.0.0.7", workers=4, per_connection=200):
    """CORS preflights pipelined from one address as fast as the node answers them."""
    blob = request("/status", "OPTIONS", {"Origin": "http://localhost:3000",
                                         "Access-Control-Request-Method": "GET"}) * per_connection
    counts = _flood(target, seconds, blob, per_connection, lambda k: source, workers)
    return outcome("preflights", seconds=seconds, answers=counts,
                   per_s=round(sum(v for k, v in counts.items() if k.isdigit()) / seconds))


def many_addresses(target, seconds=10.0, per_address=100, workers=4, path="/status"):
    """Cheap GETs pipelined, a fresh source address for every `per_address` requests (so that no address's
    own bucket is ever spent)."""
    blob = request(path) * per_address
    counts = _flood(target, seconds, blob, per_address, source_address, workers)
    return outcome("many-addresses", seconds=seconds, answers=counts,
                   per_s=round(sum(v for k, v in counts.items() if k.isdigit()) / seconds))


def blocks(target, seconds=10.0, workers=40, per_address=100, path="/block/1"):
    """Block reads pipelined on 40 threads, a fresh source address for every `per_address` requests: each asks
    the node to read, decompress and write a whole block."""
    got = many_addresses(target, seconds=seconds, per_address=per_address, workers=workers, path=path)
    got["mode"] = "blocks"
    return got


def forwarded(target, source="127.0.0.8", n=150, path="/status"):
    """Requests from one address that each name another client in x-forwarded-for: honoured, they would never
    meet the address's rate limit. The status codes by count."""
    s = connect(target, source)
    counts = {}
    try:
        blob = b"".join(request(path, headers={"X-Forwarded-For": f"198.51.100.{i % 250 + 1}, 203.0.{i // 250}.{i % 250 + 1}"})
                        for i in range(n))
        s.sendall(blob)
        for code in read_answers(s, n, time.monotonic() + 20):
            counts[str(code)] = counts.get(str(code), 0) + 1
    finally:
        s.close()
    return outcome("forwarded", sent=n, answers=counts)


MODES = {"idle": idle, "preflights": preflights, "many-addresses": many_addresses, "blocks": blocks,
         "forwarded": forwarded}


def cli():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("target", help="the node's API address, host:port")
    ap.add_argument("mode", choices=sorted(MODES))
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--connections", type=int, default=1000)
    ap.add_argument("--workers", type=int, default=None, help="the flood's threads (4; 40 for blocks)")
    ap.add_argument("--latency", action="store_true", help="measure honest /status latency meanwhile")
    ap.add_argument("--every", type=float, default=0.05, help="--latency: seconds between the honest requests")
    ap.add_argument("--first", type=int, default=0, help="idle: the first source address's number")
    a = ap.parse_args()
    lat = StatusLatency(a.target, every=a.every) if a.latency else None
    if lat:
        lat.__enter__()
    if a.mode == "idle":
        with IdleFlood(a.target, a.connections, first=a.first) as f:
            time.sleep(a.seconds)
        got = outcome("idle", **f.summary())
    elif a.mode == "forwarded":
        got = forwarded(a.target)
    else:
        workers = a.workers or (40 if a.mode == "blocks" else 4)
        got = MODES[a.mode](a.target, seconds=a.seconds, workers=workers)
    if lat:
        lat.__exit__()
        got["status"] = lat.summary()
    print(json.dumps(got))


if __name__ == "__main__":
    sys.exit(cli())
