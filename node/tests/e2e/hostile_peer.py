#!/usr/bin/env python3
"""A hostile peer: one misbehaviour of the wire protocol against a node's p2p port.

Each mode opens its own connection(s) to the node, misbehaves in one way and
reports, as one JSON object, what the node did: whether it closed the
connection, how long that took, whether it had greeted us with its hello
first (a banned or refused address is closed before any byte), and for the
floods how fast the node took our bytes in.

    hostile_peer.py 127.0.0.1:26656 garbage
    hostile_peer.py 127.0.0.1:26656 flood-bytes --seconds 8 --source 127.0.0.9

--source binds the connection to another loopback address (127.0.0.2 and so
on), so that the node sees a peer that is neither itself nor one of its
configured peers. Python standard library only; imported by hostile_test.py.
"""

import argparse
import json
import os
import select
import socket
import struct
import sys
import threading
import time

from localnet import Background

HELLO_LIMIT = 4096
VOTE_LIMIT = 65536
UNTAGGED_LIMIT = 131072
LARGE_LIMIT = 8 * 1024 * 1024
MESSAGE_RATE = 500
BYTE_RATE = 16 * 1024 * 1024


def frame(payload):
    if isinstance(payload, str):
        payload = payload.encode()
    return struct.pack(">I", len(payload)) + payload


def compact(obj):
    return json.dumps(obj, separators=(",", ":"))


class Conn:
    """One TCP connection to the node, optionally from a chosen source address."""

    def __init__(self, target, source=None, timeout=15.0):
        host, port = target.rsplit(":", 1)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if source:
            self.sock.bind((source, 0))
        self.sock.settimeout(timeout)
        self.sock.connect((host, int(port)))
        self.opened = time.monotonic()
        self.buf = b""

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def _fill(self, n, deadline):
        while len(self.buf) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError
            self.sock.settimeout(left)
            try:
                got = self.sock.recv(65536)
            except ConnectionResetError:
                got = b""
            if not got:
                raise EOFError
            self.buf += got

    def read_frame(self, timeout=5.0):
        """The next frame's JSON as a dict (a bytes object if it is not JSON); EOFError at a close."""
        deadline = time.monotonic() + timeout
        self._fill(4, deadline)
        (n,) = struct.unpack(">I", self.buf[:4])
        self._fill(4 + n, deadline)
        payload, self.buf = self.buf[4:4 + n], self.buf[4 + n:]
        try:
            return json.loads(payload)
        except ValueError:
            return payload

    def node_hello(self, timeout=5.0):
        """The node's hello, which it sends first on every connection it admits; None if it closed first."""
        try:
            m = self.read_frame(timeout)
        except EOFError:
            return None
        if not isinstance(m, dict) or m.get("msg") != "hello":
            raise ValueError(f"the node's first frame is not a hello: {m!r:.200}")
        return m

    def send(self, data):
        self.sock.sendall(data)

    def send_hello(self, theirs, height=None):
        h = {"msg": "hello", "chain_id": theirs["chain_id"], "genesis_hash": theirs["genesis_hash"],
             "height": theirs["height"] if height is None else height}
        self.send(frame(compact(h)))

    def wait_closed(self, timeout):
        """Reads and drops what the node sends until it closes; the seconds since connecting, or None."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                got = self.sock.recv(65536)
            except socket.timeout:
                return None
            except (ConnectionResetError, BrokenPipeError):
                got = b""
            if not got:
                return time.monotonic() - self.opened


def outcome(mode, **kw):
    return dict(mode=mode, **kw)


# ----- the handshake -----

def probe(target, source=None, timeout=3.0):
    """Whether the node admits us: "hello" when it greets us, "closed" when it shuts the door at once."""
    try:
        c = Conn(target, source, timeout)
    except ConnectionRefusedError:
        return outcome("probe", answer="refused")
    try:
        return outcome("probe", answer="hello" if c.node_hello(timeout) else "closed")
    except (TimeoutError, socket.timeout):
        return outcome("probe", answer="silent")
    finally:
        c.close()


def _send_and_wait_close(mode, target, source, data, hello_first, wait=5.0):
    """Reads the node's hello, sends ours back when `hello_first`, then `data`; waits for the node to close."""
    c = Conn(target, source)
    try:
        theirs = c.node_hello()
        if theirs is None:
            return outcome(mode, greeted=False, closed_after=0.0)
        if hello_first:
            c.send_hello(theirs)
        try:
            c.send(data)
        except (BrokenPipeError, ConnectionResetError):
            pass
        return outcome(mode, greeted=True, closed_after=c.wait_closed(wait))
    finally:
        c.close()


def _first_frame_attack(mode, target, source, data):
    """Sends `data` as the very first bytes (after reading the node's hello) and waits for the close."""
    return _send_and_wait_close(mode, target, source, data, hello_first=False)


def garbage(target, source=None):
    """Bytes that are no frame at all (a stray HTTP request): the length they spell is far over the hello limit."""
    junk = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n" + os.urandom(512)
    return _first_frame_attack("garbage", target, source, junk)


def framed_garbage(target, source=None):
    """A well-formed frame of random bytes as the hello: a hello that does not decode."""
    return _first_frame_attack("framed-garbage", target, source, frame(os.urandom(200)))


def big_hello(target, source=None):
    """A hello one byte over the first frame's limit, sent in full."""
    c = Conn(target, source)
    try:
        theirs = c.node_hello()
        h = {"msg": "hello", "chain_id": theirs["chain_id"], "genesis_hash": theirs["genesis_hash"],
             "height": theirs["height"], "pad": ""}
        h["pad"] = "x" * (HELLO_LIMIT + 1 - len(compact(h)))
        payload = compact(h)
        assert len(payload) == HELLO_LIMIT + 1
        try:
            c.send(frame(payload))
        except (BrokenPipeError, ConnectionResetError):
            pass
        return outcome("big-hello", greeted=True, closed_after=c.wait_closed(5.0))
    finally:
        c.close()


def not_hello(target, source=None):
    """A valid message of another kind as the first frame."""
    return _first_frame_attack("not-hello", target, source, frame(compact({"msg": "get_blocks", "from": 1})))


def wrong_chain(target, source=None):
    """A hello of another chain."""
    c = Conn(target, source)
    try:
        theirs = c.node_hello()
        c.send(frame(compact({"msg": "hello", "chain_id": theirs["chain_id"] + "-other",
                              "genesis_hash": theirs["genesis_hash"], "height": 0})))
        return outcome("wrong-chain", greeted=True, closed_after=c.wait_closed(5.0))
    finally:
        c.close()


def silent(target, source=None, wait=15.0):
    """Connects and never sends a byte."""
    c = Conn(target, source)
    try:
        greeted = c.node_hello() is not None
        return outcome("silent", greeted=greeted, closed_after=c.wait_closed(wait))
    finally:
        c.close()


def dribble(target, source=None, every=0.25, wait=15.0):
    """Sends a valid hello one byte at a time, `every` seconds apart, until the node gives up on it."""
    c = Conn(target, source)
    try:
        theirs = c.node_hello()
        data = frame(compact({"msg": "hello", "chain_id": theirs["chain_id"],
                              "genesis_hash": theirs["genesis_hash"], "height": theirs["height"]}))
        sent = 0
        deadline = time.monotonic() + wait
        closed = None
        while sent < len(data) and time.monotonic() < deadline:
            try:
                c.send(data[sent:sent + 1])
            except (BrokenPipeError, ConnectionResetError):
                closed = time.monotonic() - c.opened
                break
            sent += 1
            closed = c.wait_closed(every)
            if closed is not None:
                break
        if closed is None and sent == len(data):
            # All of it went out in time: the node admits the peer and then sends on.
            return outcome("dribble", greeted=True, sent=sent, of=len(data), closed_after=None, admitted=True)
        return outcome("dribble", greeted=True, sent=sent, of=len(data), closed_after=closed, admitted=False)
    finally:
        c.close()


# ----- after a valid hello -----

def _after_hello(mode, target, source, data):
    """Sends a valid hello, then `data`, and waits for the close."""
    return _send_and_wait_close(mode, target, source, data, hello_first=True)


def huge_length(target, source=None):
    """A frame that declares 4 GiB less one byte; nothing of it follows."""
    return _after_hello("huge-length", target, source, struct.pack(">I", 0xFFFFFFFF) + b'{"msg":"')


def oversize_vote(target, source=None):
    """A vote frame one byte over the vote limit, sent in full."""
    head = '{"msg":"vote","vote":"'
    payload = head + "x" * (VOTE_LIMIT + 1 - len(head) - 2) + '"}'
    assert len(payload) == VOTE_LIMIT + 1
    return _after_hello("oversize-vote", target, source, frame(payload))


def bad_json(target, source=None):
    """A well-formed frame whose JSON is cut short."""
    return _after_hello("bad-json", target, source, frame('{"msg":"vote","vote":{"vtype":"prevote","height":'))


def _filler(size):
    """A harmless message of about `size` bytes: a request for a proposal of a height long gone, padded with
    a member the reader ignores. Without "msg" first it has no tag, so its limit is the untagged 128 KiB."""
    base = {"height": 0, "round": 0, "pad": ""}
    pad = max(0, size - len(compact(base)) - len(',"msg":"get_proposal"'))
    base["pad"] = "p" * pad
    base["msg"] = "get_proposal"
    return frame(compact(base))


def _large(size):
    """A harmless message of `size` bytes under the large-frame limit: an empty, unasked-for list of
    blocks, padded with a member the reader ignores."""
    base = {"msg": "blocks", "blocks": [], "pad": ""}
    base["pad"] = "b" * (size - len(compact(base)))
    return frame(compact(base))


def _drain(c, stop):
    """Reads and drops what the node sends, so that its queue to us is not what limits the test."""
    # select() rather than a socket timeout: the timeout is the socket's, shared with the sending thread.
    while not stop.is_set():
        try:
            ready, _, _ = select.select([c.sock], [], [], 0.5)
            if ready and not c.sock.recv(65536):
                return
        except (OSError, ValueError):
            return


def _on_each_connection(one, connections, timeout):
    """Runs one(i) for every connection i in a thread of its own, and waits up to `timeout` seconds for each."""
    threads = [threading.Thread(target=one, args=(i,), daemon=True) for i in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)


def flood(target, source=None, seconds=6.0, size=2000, connections=1, sndbuf=32768, make=None):
    """Sends harmless frames of `size` bytes as fast as the node takes them, on `connections` connections
    at once, for `seconds`. Reports the rate over the second half (once the bursts and the socket buffers
    are used up) in messages and bytes per second, per connection, and whether the node closed on us."""
    f = (make or _filler)(size)
    batch = f * max(1, 65536 // len(f))
    per_batch = len(batch) // len(f)
    results = [None] * connections

    def one(i):
        c = Conn(target, source)
        stop = threading.Event()
        try:
            theirs = c.node_hello()
            if theirs is None:
                results[i] = dict(greeted=False)
                return
            c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, sndbuf)
            c.send_hello(theirs)
            reader = threading.Thread(target=_drain, args=(c, stop), daemon=True)
            reader.start()
            start = time.monotonic()
            half = start + seconds / 2
            end = start + seconds
            sent = 0
            at_half = None
            closed = False
            # A send that waits this long means the node stopped reading us altogether.
            c.sock.settimeout(30.0)
            stalled = False
            while True:
                now = time.monotonic()
                if at_half is None and now >= half:
                    at_half = (now, sent)
                if now >= end:
                    break
                try:
                    c.sock.sendall(batch)
                    sent += per_batch
                except socket.timeout:
                    stalled = True
                    break
                except (BrokenPipeError, ConnectionResetError):
                    closed = True
                    break
            now = time.monotonic()
            t0, s0 = at_half or (start, 0)
            rate = (sent - s0) / (now - t0) if now > t0 else 0.0
            results[i] = dict(greeted=True, sent=sent, msgs_per_s=rate, bytes_per_s=rate * len(f), closed=closed,
                              stalled=stalled)
        finally:
            stop.set()
            c.close()

    _on_each_connection(one, connections, seconds + 30)
    done = [r for r in results if r and r.get("greeted")]
    return outcome("flood", frame_bytes=len(f), connections=connections, admitted=len(done),
                   msgs_per_s=max((r["msgs_per_s"] for r in done), default=0.0),
                   bytes_per_s=max((r["bytes_per_s"] for r in done), default=0.0),
                   sent=sum(r["sent"] for r in done), closed=any(r["closed"] for r in done),
                   stalled=any(r["stalled"] for r in done))


def flood_msgs(target, source=None, seconds=6.0, connections=1):
    """Small frames far faster than the message rate (the byte rate is not reached)."""
    return dict(flood(target, source, seconds, size=2000, connections=connections), mode="flood-msgs")


def flood_bytes(target, source=None, seconds=6.0, connections=1):
    """Large frames far faster than the byte rate (the message rate is not reached)."""
    return dict(flood(target, source, seconds, size=UNTAGGED_LIMIT - 64, connections=connections,
                      sndbuf=1 << 20), mode="flood-bytes")


def flood_large(target, source=None, seconds=6.0, connections=1):
    """Frames of 8 MiB, the largest a peer may send unasked, far faster than the byte rate."""
    return dict(flood(target, source, seconds, size=LARGE_LIMIT, connections=connections, sndbuf=1 << 20,
                      make=_large), mode="flood-large")


def bad_signatures(target, source=None, seconds=6.0, connections=1, burst=2000):
    """Votes whose signatures do not verify: a real vote the node gossiped to us with another block hash.
    Each costs the node a signature check before it disconnects us; we connect again at once. Reports how
    many we tried to send (in bursts of `burst`) and on how many connections."""
    sent = [0] * connections
    conns = [0] * connections

    def one(i):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                c = Conn(target, source)
            except OSError:
                time.sleep(0.05)
                continue
            conns[i] += 1
            try:
                theirs = c.node_hello()
                if theirs is None:
                    time.sleep(0.05)
                    continue
                c.send_hello(theirs)
                # Votes are cast in a burst just before a height is final, and the node checks every vote
                # it has not seen for the height in progress.
                vote = None
                while vote is None and time.monotonic() < end:
                    try:
                        m = c.read_frame(1.0)
                    except (TimeoutError, socket.timeout):
                        continue
                    if isinstance(m, dict) and m.get("msg") == "vote" and m["vote"]["vtype"] == "prevote":
                        vote = m
                if vote is None:
                    break
                # Which one is in progress depends on whether the height we heard of is final yet: both.
                heights = (vote["vote"]["height"], vote["vote"]["height"] + 1)
                data = b"".join(frame(compact(dict(vote, vote=dict(vote["vote"], height=heights[k % 2], round=0,
                                                                   block_hash=os.urandom(32).hex()))))
                                for k in range(burst))
                c.sock.settimeout(10.0)
                # Counted before the send: the node usually disconnects us in the middle of it.
                sent[i] += burst
                c.send(data)
                # The node disconnects at the first vote it checks; a burst that met no height it checks
                # (the one heard of already final, the next not yet begun) is tried again on a new
                # connection, with a vote heard then. On a busy machine the node may reach the burst
                # seconds after it arrived: a connection closed before then is not there to disconnect.
                c.wait_closed(3.0)
            except (OSError, EOFError):
                pass
            finally:
                c.close()

    _on_each_connection(one, connections, seconds + 30)
    return outcome("bad-signatures", sent=sum(sent), connections=sum(conns))


def hold_large(target, source=None, seconds=6.0, connections=1):
    """On each connection, a hello and then only the start of an 8 MiB frame: its length and its first
    bytes, the rest never sent. Reports how many connections were admitted and whether the node closed
    any of them within `seconds`."""
    conns, closed = [], 0
    try:
        for _ in range(connections):
            c = Conn(target, source)
            theirs = c.node_hello()
            if theirs is None:
                c.close()
                continue
            c.send_hello(theirs)
            c.send(struct.pack(">I", LARGE_LIMIT) + b'{"msg":"blocks","blocks":[')
            conns.append(c)
        end = time.monotonic() + seconds
        for c in conns:
            if c.wait_closed(max(0.01, end - time.monotonic())) is not None:
                closed += 1
        return outcome("hold-large", admitted=len(conns), closed=closed)
    finally:
        for c in conns:
            c.close()


# ----- holding what the node gives: answers, slots -----

def _opened(target, source, rcvbuf=None):
    """A connection that has exchanged hellos with the node, or None when the node refused it."""
    try:
        c = Conn(target, source)
    except OSError:
        return None
    if rcvbuf:
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    try:
        theirs = c.node_hello()
    except (OSError, ValueError, TimeoutError, EOFError):
        theirs = None
    if theirs is None:
        c.close()
        return None
    c.send_hello(theirs)
    c.theirs = theirs
    return c


class Holders(Background):
    """Connections from `sources` (`per_source` each) that keep sending a request every `every` seconds in
    a thread of their own until stopped, each one the node closes opened again from its address (as an
    attacker would). `reads`: whether they read what the node sends them (a slot holder does, so that it
    looks like a peer) or never (the get_blocks flood: answers pile up in the node's queue for them).
    Reports how many connections the node admitted (the first ones: `first`) and how many it closed."""

    def __init__(self, target, sources, per_source, every, message, reads, rcvbuf=None):
        super().__init__()
        self.target, self.every, self.message, self.reads, self.rcvbuf = target, every, message, reads, rcvbuf
        self.conns = []
        for src in sources:
            for _ in range(per_source):
                c = _opened(target, src, rcvbuf)
                if c:
                    c.source = src
                    self.conns.append(c)
        self.first = self.admitted = len(self.conns)
        self.closed = 0
        self.sent = 0

    def _run(self):
        data = frame(compact(self.message))
        for c in self.conns:
            c.sock.setblocking(False)
        while not self.stop.is_set():
            for i, c in enumerate(self.conns):
                try:
                    if self.reads:
                        try:
                            while c.sock.recv(65536):
                                pass
                            raise ConnectionResetError  # the node closed
                        except BlockingIOError:
                            pass
                    c.sock.send(data)
                    self.sent += 1
                except BlockingIOError:
                    pass  # our own send buffer is full: the node is not reading us either
                except OSError:
                    self.closed += 1
                    c.close()
                    again = _opened(self.target, c.source, self.rcvbuf)
                    if again:
                        again.source = c.source
                        again.sock.setblocking(False)
                        self.conns[i] = again
                        self.admitted += 1
            self.stop.wait(self.every)

    def __exit__(self, *exc):
        super().__exit__(*exc)
        for c in self.conns:
            c.close()

    def summary(self):
        return dict(first=self.first, admitted=self.admitted, closed=self.closed, sent=self.sent)


def get_blocks_flood(target, sources, per_source=15, every=0.1):
    """Peers that ask for blocks from height 1 every `every` seconds and never read a byte: each answer the
    node prepares for them can only wait in its queue (their receive buffer is made as small as the kernel
    allows)."""
    return Holders(target, sources, per_source, every, {"msg": "get_blocks", "from": 1}, reads=False,
                   rcvbuf=4096)


def slot_holders(target, sources, per_source=16, every=3.0):
    """Peers that send one request every `every` seconds (blocks far beyond the head, which the node has
    not: no answer) and read what the node sends: each looks alive, and brings nothing."""
    return Holders(target, sources, per_source, every, {"msg": "get_blocks", "from": 10 ** 12}, reads=True)


def ask_blocks(target, source, timeout=30.0):
    """An honest stranger: hellos, then get_blocks from height 1, asked again every second as a node does (a
    node busy serving others drops a request rather than queue it); the seconds until the node's blocks answer
    came (None: refused or no answer in time) and how many blocks it held."""
    started = time.monotonic()
    c = _opened(target, source)
    if c is None:
        return outcome("ask-blocks", admitted=False, answered_after=None, blocks=0)
    try:
        asked = time.monotonic()
        ask = frame(compact({"msg": "get_blocks", "from": 1}))
        c.send(ask)
        deadline = asked + timeout
        again = asked + 1.0
        while time.monotonic() < deadline:
            if time.monotonic() >= again:
                c.send(ask)
                again += 1.0
            try:
                m = c.read_frame(max(0.05, min(again, deadline) - time.monotonic()))
            except (TimeoutError, socket.timeout):
                continue
            except EOFError:
                break
            if isinstance(m, dict) and m.get("msg") == "blocks":
                return outcome("ask-blocks", admitted=True, answered_after=time.monotonic() - asked,
                               connect=asked - started, blocks=len(m.get("blocks", [])))
        return outcome("ask-blocks", admitted=True, answered_after=None, blocks=0)
    finally:
        c.close()


def idle_conns(target, sources, per_source=16):
    """Connections that send nothing (not even a hello); the ones the node let in (greeted) stay open, the
    rest were closed at once. Returns (greeted, refused, sockets)."""
    greeted, refused, socks = 0, 0, []
    for src in sources:
        for _ in range(per_source):
            try:
                c = Conn(target, src, timeout=3.0)
            except OSError:
                refused += 1
                continue
            try:
                if c.node_hello(3.0) is None:
                    refused += 1
                    c.close()
                    continue
            except (OSError, ValueError, TimeoutError):
                refused += 1
                c.close()
                continue
            greeted += 1
            socks.append(c)
    return greeted, refused, socks


MODES = {
    "probe": probe, "garbage": garbage, "framed-garbage": framed_garbage, "big-hello": big_hello,
    "not-hello": not_hello, "wrong-chain": wrong_chain, "silent": silent, "dribble": dribble,
    "huge-length": huge_length, "oversize-vote": oversize_vote, "bad-json": bad_json,
    "flood-msgs": flood_msgs, "flood-bytes": flood_bytes, "flood-large": flood_large,
    "bad-signatures": bad_signatures, "hold-large": hold_large,
}


def cli():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("target", help="the node's p2p address, host:port")
    ap.add_argument("mode", choices=sorted(MODES))
    ap.add_argument("--source", help="a local address to connect from (127.0.0.2, ...)")
    ap.add_argument("--seconds", type=float, default=6.0, help="how long a flood lasts")
    ap.add_argument("--connections", type=int, default=1, help="connections of a flood")
    a = ap.parse_args()
    fn = MODES[a.mode]
    kw = {}
    if a.mode.startswith("flood") or a.mode in ("bad-signatures", "hold-large"):
        kw = dict(seconds=a.seconds, connections=a.connections)
    print(json.dumps(fn(a.target, a.source, **kw)))


if __name__ == "__main__":
    sys.exit(cli())
