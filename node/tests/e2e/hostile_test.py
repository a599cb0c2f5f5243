"""A hostile wire peer against one validator of a running four-validator network.

Each misbehaviour runs on its own connection(s), from loopback addresses other
than 127.0.0.1 (which is the configured peers' address, so trusted and never
charged): bytes that are no frame, frames over every limit, bad JSON, a hello
dribbled byte by byte and one never sent, and floods above the message and
byte rates. The node must close what breaks the protocol, charge and ban what
the rules charge (and nothing else), throttle floods to their rates with its
memory bounded, and keep finalising with the honest peers throughout, also when strangers
use up the read budget they share or send votes whose signatures fail; the
same faults from 127.0.0.1 close the connection but must not cut the honest
network off."""

import os
import re
import threading
import time

import hostile_peer as hp
from localnet import Failed, Network, eventually, log, main


def rss_kib(node):
    with open(f"/proc/{node.proc.pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise Failed(f"no VmRSS for {node.name}")


class Transfers:
    """Keeps a trickle of faucet transfers going so that blocks carry transactions during the attacks."""

    def __init__(self, net, node):
        self.net, self.node = net, node
        self.stop = threading.Event()
        self.sent = 0
        self.error = None
        _, self.to = net.keygen("payee")
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        try:
            faucet = self.net.address(self.net.faucet_key)
            while not self.stop.is_set():
                self.net.cli("send", "--key", self.net.faucet_key, "--to", self.to, "--amount", "1",
                             "--rpc", self.node.rpc)
                self.sent += 1
                self.net.wait_nonce(self.node, faucet, self.sent, timeout=30)
                self.stop.wait(0.5)
        except Exception as e:  # reported by finish()
            self.error = e

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(60)

    def check(self):
        if self.error:
            raise Failed(f"the transfers stopped: {self.error}")


def admitted(target, source):
    return hp.probe(target, source)["answer"] == "hello"


def ban_lines(node, ip):
    return len(re.findall(rf"banning {re.escape(ip)} for 600 s", node.log_text()))


def check_unbanned_faults(target, node):
    """Faults the rules do not charge: the node closes at once (or at the hello deadline) and the address
    stays admitted."""
    src = "127.0.0.2"
    slow = {}
    # The two slow ones run beside the others, so that their ten seconds are spent once.
    threads = [threading.Thread(target=lambda m=m, f=f: slow.__setitem__(m, f(target, src)), daemon=True)
               for m, f in (("silent", hp.silent), ("dribble", hp.dribble))]
    started = time.monotonic()
    for t in threads:
        t.start()
    for mode, fn in (("garbage", hp.garbage), ("big-hello", hp.big_hello)):
        got = fn(target, src)
        if not got["greeted"] or got["closed_after"] is None or got["closed_after"] > 2:
            raise Failed(f"{mode}: the node did not close the connection at once: {got}")
        log(f"{mode}: closed after {got['closed_after'] * 1000:.1f} ms")
    for t in threads:
        t.join(30)
    for mode in ("silent", "dribble"):
        got = slow.get(mode)
        if not got or got["closed_after"] is None or not 9 <= got["closed_after"] <= 13:
            raise Failed(f"{mode}: expected a close at the 10 s hello deadline: {got}")
        log(f"{mode}: closed after {got['closed_after']:.1f} s" +
            (f" ({got['sent']} of {got['of']} hello bytes sent)" if mode == "dribble" else ""))
    if not admitted(target, src) or ban_lines(node, src):
        raise Failed(f"{src} was banned for faults that carry no points")
    log(f"uncharged faults from {src} took {time.monotonic() - started:.1f} s; {src} is still admitted")


# Charged faults per source address, in order: (mode, points, banned after it).
CHARGED = {
    # 50 + 40 + 10 stays just under 100 once decayed; one more fault bans.
    "127.0.0.3": [("framed-garbage", 50, False), ("not-hello", 40, False), ("wrong-chain", 10, False),
                  ("bad-json", 50, True)],
    "127.0.0.4": [("huge-length", 60, False), ("oversize-vote", 60, True)],
}


def check_charged_faults(target, node):
    for src, steps in CHARGED.items():
        first = time.monotonic()
        for mode, points, bans in steps:
            if not admitted(target, src):
                raise Failed(f"{src} was refused before {mode}")
            got = hp.MODES[mode](target, src)
            if not got["greeted"] or got["closed_after"] is None or got["closed_after"] > 2:
                raise Failed(f"{mode} (+{points}) from {src}: the node did not close the connection at once: {got}")
            if bans:
                eventually(lambda: ban_lines(node, src) == 1, 5, f"the ban of {src} in {node.name}'s log")
                took = time.monotonic() - first
            elif ban_lines(node, src):
                raise Failed(f"{src} was banned after {mode}, below 100 points")
        if admitted(target, src):
            raise Failed(f"{src} is banned in the log but a new connection from it was admitted")
        log(f"{src}: {' + '.join(str(p) for _, p, _ in steps)} points -> banned {took * 1000:.0f} ms after its first "
            f"fault; its next connection is closed before any byte")


def check_trusted_address(target, node):
    """The honest peers share 127.0.0.1, a configured (so trusted) address: faults from it end the
    connection but are never charged, so the honest peers are not banned with the attacker."""
    for _ in range(2):
        got = hp.huge_length(target, "127.0.0.1")
        if got["closed_after"] is None:
            raise Failed(f"a fault from 127.0.0.1 did not end its connection: {got}")
    if not admitted(target, "127.0.0.1") or ban_lines(node, "127.0.0.1"):
        raise Failed("127.0.0.1, the honest peers' address, was banned")
    log("faults from 127.0.0.1 are closed but not charged: the honest peers' address stays admitted")


def run_while_sampling(net, jobs, timeout):
    """Runs each of `jobs` in a thread of its own while every node's height is sampled each second; the
    samples, once every job has ended (or `timeout` seconds passed)."""
    heights = []
    stop = threading.Event()

    def sample():
        while not stop.wait(1.0):
            try:
                heights.append(net.heights())
            except OSError:
                pass

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    threads = [threading.Thread(target=job, daemon=True) for job in jobs]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)
    stop.set()
    sampler.join(5)
    return heights


def check_floods(net, target, node, seconds, connections, src):
    """Floods of small and of large harmless frames from `src` (an address of their own: a connection
    that ends still sleeps off its debt before it lets its slot go)."""
    results = {}
    before = net.heights()
    rss_before = rss_kib(node)
    heights = run_while_sampling(net, [lambda m=m, f=f: results.__setitem__(m, f(target, src, seconds, connections))
                                       for m, f in (("flood-msgs", hp.flood_msgs), ("flood-bytes", hp.flood_bytes))],
                                 seconds + 60)
    rss_after = rss_kib(node)
    after = net.heights()

    msgs, bytes_ = results.get("flood-msgs"), results.get("flood-bytes")
    if not msgs or not bytes_ or msgs["admitted"] != connections or bytes_["admitted"] != connections:
        raise Failed(f"the floods did not all get in: {results}")
    if msgs["closed"] or bytes_["closed"]:
        raise Failed(f"a flood of valid messages was disconnected instead of slowed: {results}")
    # Each connection is read at its own rate; the budget that strangers share (48 MiB/s) can only lower
    # that, and does once many connections flood together.
    alone = connections == 1
    if msgs["msgs_per_s"] > 1.3 * hp.MESSAGE_RATE or (alone and msgs["msgs_per_s"] < 0.5 * hp.MESSAGE_RATE):
        raise Failed(f"messages were read at {msgs['msgs_per_s']:.0f}/s, not about {hp.MESSAGE_RATE}/s")
    if bytes_["bytes_per_s"] > 1.3 * hp.BYTE_RATE or (alone and bytes_["bytes_per_s"] < 0.5 * hp.BYTE_RATE):
        raise Failed(f"bytes were read at {bytes_['bytes_per_s'] / 2**20:.1f} MiB/s, not about 16 MiB/s")
    log(f"flood of {connections} connection(s) x2 for {seconds:.0f} s: messages read at {msgs['msgs_per_s']:.0f}/s "
        f"({msgs['sent']} sent), bytes at {bytes_['bytes_per_s'] / 2**20:.1f} MiB/s per connection "
        f"({bytes_['sent'] * bytes_['frame_bytes'] / 2**20:.0f} MiB sent)")
    grew = {n: after[n] - before[n] for n in before}
    if min(grew.values()) < 2:
        raise Failed(f"the network stalled during the flood: heights {before} -> {after}")
    log(f"heights during the flood: {before} -> {after} (sampled every second: "
        f"{[h[node.name] for h in heights]})")
    # The reads are sequential per connection and every queue is bounded, so a flood costs the node a few
    # buffers per connection, not what was sent.
    limit = rss_before + 64 * 1024
    log(f"{node.name} VmRSS {rss_before / 1024:.1f} MiB before, {rss_after / 1024:.1f} MiB after")
    if rss_after > limit:
        raise Failed(f"{node.name}'s memory grew from {rss_before} KiB to {rss_after} KiB during the flood")
    return rss_before, rss_after


def check_large_flood(net, seconds, connections=16):
    """Frames of 8 MiB that decode (so are never charged), on `connections` connections to each of two
    validators: together they use up the read budget the node shares among strangers. The honest peers'
    votes must not queue behind them, or half of the validators fall behind and the chain stops."""
    targets = net.nodes[:2]
    results = {}
    rss_before = {n.name: rss_kib(n) for n in targets}
    before = net.heights()
    heights = run_while_sampling(net, [lambda n=n, i=i: results.__setitem__(
        n.name, hp.flood_large(n.p2p, f"127.0.0.{20 + i}", seconds, connections)) for i, n in enumerate(targets)],
                                 seconds + 60)
    after = net.heights()
    rss_after = {n.name: rss_kib(n) for n in targets}
    for name, r in results.items():
        if r["admitted"] != connections or r["closed"]:
            raise Failed(f"the large flood on {name} was not admitted whole or was cut off: {r}")
    if len(results) != len(targets):
        raise Failed(f"a large flood did not finish: {results}")
    total = sum(r["bytes_per_s"] for r in results.values()) * connections / len(results)
    log(f"large frames: {connections} connections to each of {', '.join(results)} for {seconds:.0f} s, "
        f"taken by the sockets at {total / 2**20:.1f} MiB/s per node in all (kernel buffers included)")
    log(f"heights during the large flood (every second): {[tuple(h.values()) for h in heights]}")
    # The chain makes a block at least every heartbeat (2 s) when nothing holds it back.
    want = max(2, int(seconds / 4))
    grew = {n: after[n] - before[n] for n in before}
    if min(grew.values()) < want:
        raise Failed(f"the chain fell behind under the large flood: heights {before} -> {after}")
    for n in targets:
        # Each connection reads one frame at a time: its 8 MiB payload and, while it is decoded, the
        # parsed text of about the same size again; freed, the allocator may keep some of it.
        limit = rss_before[n.name] + connections * 24 * 1024 + 64 * 1024
        log(f"{n.name} VmRSS {rss_before[n.name] / 1024:.1f} MiB before, {rss_after[n.name] / 1024:.1f} MiB after")
        if rss_after[n.name] > limit:
            raise Failed(f"{n.name}'s memory grew from {rss_before[n.name]} KiB to {rss_after[n.name]} KiB")


def check_held_frames(node, connections=16, seconds=3.0):
    """Connections that each send the length and first bytes of an 8 MiB frame and nothing more. The node
    must not hold 8 MiB for each while it waits for the rest."""
    rss_before = rss_kib(node)
    held = {}
    t = threading.Thread(target=lambda: held.update(hp.hold_large(node.p2p, "127.0.0.13", seconds, connections)),
                         daemon=True)
    t.start()
    time.sleep(seconds / 2)
    rss_during = rss_kib(node)
    t.join(seconds + 30)
    if held.get("admitted") != connections:
        raise Failed(f"the held frames were not all admitted: {held}")
    log(f"{connections} connections each holding the first bytes of an 8 MiB frame: {node.name} VmRSS "
        f"{rss_before / 1024:.1f} MiB before, {rss_during / 1024:.1f} MiB while they wait")
    # The reader takes 1 MiB for a frame's start, then grows with what arrives.
    if rss_during > rss_before + connections * 2 * 1024 + 16 * 1024:
        raise Failed(f"{node.name} holds memory for frames that never came: VmRSS {rss_before} -> {rss_during} KiB")


def check_bad_signatures(net, node, seconds, connections):
    """Votes of a real validator whose signatures do not verify, in bursts, reconnecting after every
    disconnect. The node must check and drop them, disconnect the sender (the rules charge no points for
    it) and keep its pace."""
    before_lines = node.log_text().count("it sent an invalid signature")
    before = net.heights()
    got = hp.bad_signatures(node.p2p, "127.0.0.10", seconds, connections)
    after = net.heights()

    def kicked_now():
        return node.log_text().count("it sent an invalid signature") - before_lines

    # The votes are checked on the node's own time: under load the last burst's disconnect can reach the
    # log after the sender has given up.
    kicked = kicked_now()
    if got["sent"] and not kicked:
        try:
            kicked = eventually(kicked_now, 10, "a logged disconnect of the bad-signature sender")
        except Failed:
            kicked = 0
    if got["sent"] == 0 or kicked == 0:
        raise Failed(f"the node did not disconnect a sender of bad signatures: {got}, {kicked} disconnects")
    grew = min(after[n] - before[n] for n in before)
    if grew < max(2, int(seconds / 4)):
        raise Failed(f"the chain slowed under bad signatures: {before} -> {after}")
    log(f"bad signatures: {got['sent']} votes on {got['connections']} connections in {seconds:.0f} s, "
        f"{kicked} disconnects; heights {before[node.name]} -> {after[node.name]}")


def run(args, root):
    net = Network(args.program, root, validators=4, heartbeat_secs=2)
    net.start()
    net.wait_height(2, timeout=60)
    node = net.nodes[0]
    target = node.p2p
    log(f"attacking {node.name} on {target}")
    start_heights = net.heights()
    with Transfers(net, net.nodes[1]) as tx:
        check_unbanned_faults(target, node)
        check_charged_faults(target, node)
        check_trusted_address(target, node)
        # Before the floods: the large frames leave the read budget that strangers share in debt for
        # seconds after they end, and the bad votes would wait behind it.
        check_bad_signatures(net, node, seconds=20 if args.long else 6, connections=8 if args.long else 4)
        if args.long:
            check_floods(net, target, node, seconds=30, connections=1, src="127.0.0.9")
            check_floods(net, target, node, seconds=30, connections=8, src="127.0.0.11")
        else:
            check_floods(net, target, node, seconds=6, connections=1, src="127.0.0.9")
        check_held_frames(node)
        check_large_flood(net, seconds=30 if args.long else 10)
        tx.check()
    sent = tx.sent

    # The honest network is whole: every node still has its three peers and they agree on every block.
    for n in net.nodes:
        peers = n.status()["peers"]
        if len(peers) < 3:
            raise Failed(f"{n.name} is left with peers {peers}")
    end_heights = net.heights()
    top = net.check_agree()
    log(f"heights {start_heights} -> {end_heights}; all four agree up to {top}; {sent} transfers made it in")


if __name__ == "__main__":
    main(run, __doc__)
