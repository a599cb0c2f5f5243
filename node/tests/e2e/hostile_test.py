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
network off.

Then the attacks that need no key and no stake, each from loopback addresses
of its own, several at once on different nodes, with every node's height,
memory and descriptors watched: idle connections against node0's open-file
limit (the common 1,024, soft and hard), peers that ask for blocks and never
read, peers that hold every untrusted slot with a request every 3 s, frames of
8 MiB that decode, a client naming others in x-forwarded-for, preflights from
one address, cheap requests and block reads from a new address every hundred.
During and after them every validator keeps finalising and no process exits;
honest strangers and API clients are still served. `--long` runs each attack for
10 minutes; `--pin 0,1` runs node0 and the API floods on those processors."""

import contextlib
import json
import os
import re
import subprocess
import sys
import threading
import time

import hostile_api as ha
import hostile_peer as hp
from localnet import Background, Failed, Network, eventually, log, main

MiB = 1024


def rss_kib(node):
    with open(f"/proc/{node.proc.pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise Failed(f"no VmRSS for {node.name}")


class Transfers(Background):
    """Keeps a trickle of faucet transfers going so that blocks carry transactions during the attacks."""

    def __init__(self, net, node):
        super().__init__()
        self.net, self.node = net, node
        self.sent = 0
        self.error = None
        _, self.to = net.keygen("payee")

    def _run(self):
        try:
            faucet = self.net.address(self.net.faucet_key)
            while not self.stop.is_set():
                self.net.cli("send", "--key", self.net.faucet_key, "--to", self.to, "--amount", "1",
                             "--rpc", self.node.rpc)
                self.sent += 1
                self.net.wait_nonce(self.node, faucet, self.sent, timeout=30)
                self.stop.wait(0.5)
        except Exception as e:  # reported by check()
            self.error = e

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


def check_large_flood(net, seconds, per_source=16, sources=3):
    """Frames of 8 MiB that decode (so are never charged), on 48 connections to each of two validators: together
    they use up the read budget the node shares among strangers. The honest peers' votes must not queue behind
    them, or half of the validators fall behind and the chain stops; a stranger that asks for blocks must not
    wait behind all of them either; and a frame that waits for the budget must hold no memory yet."""
    targets = net.nodes[:2]
    results = {}
    rss_before = {n.name: rss_kib(n) for n in targets}
    peak = dict(rss_before)
    asked = {}
    before = net.heights()
    jobs = [lambda n=n, i=i, k=k: results.__setitem__(
        (n.name, k), hp.flood_large(n.p2p, f"127.0.0.{20 + sources * i + k}", seconds, per_source))
        for i, n in enumerate(targets) for k in range(sources)]

    def watch():
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            for n in targets:
                peak[n.name] = max(peak[n.name], rss_kib(n))
            time.sleep(0.5)

    def stranger():
        time.sleep(seconds / 2)
        asked.update(hp.ask_blocks(targets[0].p2p, "127.0.3.1", timeout=seconds))

    heights = run_while_sampling(net, jobs + [watch, stranger], seconds + 60)
    after = net.heights()
    rss_after = {n.name: rss_kib(n) for n in targets}
    connections = per_source * sources
    for key, r in results.items():
        if r["admitted"] != per_source or r["closed"]:
            raise Failed(f"the large flood {key} was not admitted whole or was cut off: {r}")
    if len(results) != sources * len(targets):
        raise Failed(f"a large flood did not finish: {results}")
    total = sum(r["bytes_per_s"] for r in results.values()) * per_source / len(targets)
    log(f"large frames: {connections} connections to each of {', '.join(n.name for n in targets)} for "
        f"{seconds:.0f} s, taken by the sockets at {total / 2**20:.1f} MiB/s per node in all (kernel buffers "
        f"included)")
    log(f"heights during the large flood (every second): {[tuple(h.values()) for h in heights]}")
    # The chain makes a block at least every heartbeat (2 s) when nothing holds it back.
    want = max(2, int(seconds / 4))
    grew = {n: after[n] - before[n] for n in before}
    if min(grew.values()) < want:
        raise Failed(f"the chain fell behind under the large flood: heights {before} -> {after}")
    # A stranger's small frame waits for the large frame in its turn, not for all 48.
    if not asked.get("answered_after") or asked["answered_after"] > 5:
        raise Failed(f"a stranger asking for blocks during the large flood was not answered in time: {asked}")
    log(f"a stranger asking {targets[0].name} for blocks meanwhile: answered in {asked['answered_after']:.2f} s "
        f"({asked['blocks']} blocks)")
    for n in targets:
        # Frames are paid for before they are read, one at a time: a node holds the one being read and
        # decoded (its payload and about as much again while it parses), not one per connection.
        grew_peak = peak[n.name] - rss_before[n.name]
        log(f"{n.name} VmRSS {rss_before[n.name] / 1024:.1f} MiB before, peak {peak[n.name] / 1024:.1f}, "
            f"{rss_after[n.name] / 1024:.1f} MiB after")
        if grew_peak > 160 * MiB or rss_after[n.name] - rss_before[n.name] > 96 * MiB:
            raise Failed(f"{n.name}'s memory grew from {rss_before[n.name]} KiB to a peak of {peak[n.name]} KiB "
                         f"({rss_after[n.name]} KiB after)")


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


# ----- attacks that need no key and no stake -----

def open_fds(node):
    return len(os.listdir(f"/proc/{node.proc.pid}/fd"))


def cpu_seconds(node):
    with open(f"/proc/{node.proc.pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Sampler(Background):
    """Samples a node's VmRSS and open descriptors every half second in a thread; the peaks."""

    join_seconds = 5

    def __init__(self, node):
        super().__init__()
        self.node = node
        self.rss_before, self.fds_before = rss_kib(node), open_fds(node)
        self.rss_peak, self.fds_peak = self.rss_before, self.fds_before
        self.minutes = []  # VmRSS in MiB at the end of every minute

    def _run(self):
        started = time.monotonic()
        while not self.stop.wait(0.5):
            try:
                rss = rss_kib(self.node)
                self.rss_peak = max(self.rss_peak, rss)
                self.fds_peak = max(self.fds_peak, open_fds(self.node))
            except (OSError, Failed):
                return
            if time.monotonic() - started >= 60 * (len(self.minutes) + 1):
                self.minutes.append(round(rss / 1024))


def honest_new_connections(node, seconds, every=0.5):
    """An API client that opens a new connection for each /status, as the command line does; (answered, asked)."""
    answered = asked = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        asked += 1
        try:
            if node.get("/status", timeout=5).get("height") is not None:
                answered += 1
        except (OSError, ValueError):
            pass
        time.sleep(every)
    return answered, asked


def check_descriptors(node, seconds, limit, out):
    """1,100 API connections and 200 peer connections that send nothing, reopened as the node closes them,
    against a node whose limit of open files is the common 1,024 (soft and hard). The node keeps its own
    share of descriptors: it stays under its limit with room to spare, keeps storing blocks, and still
    answers a client that comes on a new connection."""
    with Sampler(node) as sm, ha.IdleFlood(node.rpc.removeprefix("http://"), 1100, per_address=32) as api, \
            ha.IdleFlood(node.p2p, 200, per_address=16, first=50_000) as p2p:
        answered, asked = honest_new_connections(node, seconds)
    out.update(api=api.summary(), p2p=p2p.summary(), fds_before=sm.fds_before, fds_peak=sm.fds_peak,
               honest=(answered, asked))
    if sm.fds_peak > limit - 128:
        raise Failed(f"{node.name} held {sm.fds_peak} descriptors of its {limit}: outside connections took the "
                     f"node's own share")
    if answered < asked:
        raise Failed(f"{node.name} answered {answered} of {asked} honest requests on new connections meanwhile")


def check_get_blocks_flood(node, seconds, out):
    """60 peers from 4 addresses that ask for blocks every 100 ms and never read: an answer is read from disk
    only while its peer has room in its queue, and strangers together have a budget, so the node's memory
    stays bounded whatever their number; a stranger that reads is still answered."""
    cpu0, t0 = cpu_seconds(node), time.monotonic()
    with Sampler(node) as sm, ha.StatusLatency(node.rpc.removeprefix("http://"), every=0.1) as lat, \
            hp.get_blocks_flood(node.p2p, [f"127.0.0.{30 + i}" for i in range(4)], 15) as f:
        time.sleep(seconds / 2)
        asked = hp.ask_blocks(node.p2p, "127.0.3.2", timeout=10)
        time.sleep(seconds / 2)
        flood = f.summary()
    out.update(flood=flood, rss_before=sm.rss_before, rss_peak=sm.rss_peak, asked=asked, minutes=sm.minutes,
               cpu_percent=round(100 * (cpu_seconds(node) - cpu0) / (time.monotonic() - t0)), status=lat.summary())
    if out["status"]["failed"] or not out["status"]["answered"]:
        raise Failed(f"the honest /status client of {node.name} was refused during the get_blocks flood: "
                     f"{out['status']}")
    if flood["first"] != 60:
        raise Failed(f"the get_blocks flood was not admitted whole: {flood}")
    # A peer that does not read holds what it was sent before it stopped (an answer of this chain is well
    # under 1 MiB), 256 KiB more and the gossip of the 20 s until it is closed for not reading, about 2.5 MiB
    # in all; strangers together hold 256 MiB at most whatever the answers.
    if sm.rss_peak > 300 * MiB or sm.rss_peak - sm.rss_before > 160 * MiB:
        raise Failed(f"{node.name} went from {sm.rss_before} KiB to {sm.rss_peak} KiB under the get_blocks flood "
                     f"(bounds: 160 MiB more, 300 MiB in all)")
    if not asked.get("answered_after") or asked["answered_after"] > 5:
        raise Failed(f"a stranger asking {node.name} for blocks during the flood was not answered in time: {asked}")


def check_slot_lockout(node, seconds, out):
    """64 strangers that each send a request every 3 s hold every untrusted slot. They bring nothing, so once
    they have been connected for 10 s a newcomer takes the slot of one of them; a newcomer is never itself
    the next to go in its first 10 s."""
    newcomers = []
    evictions = node.log_text().count("inbound slots full: evicting")
    with hp.slot_holders(node.p2p, [f"127.0.0.{50 + i}" for i in range(4)], 16) as h:
        if h.first != 64:
            raise Failed(f"the slot holders were not all admitted: {h.summary()}")
        if hp.probe(node.p2p, "127.0.4.1")["answer"] == "hello":
            raise Failed("a newcomer was admitted while every slot holder was new: nobody should go yet")
        end = time.monotonic() + seconds
        time.sleep(11)
        k = 0
        while True:
            newcomers.append(hp.ask_blocks(node.p2p, f"127.0.4.{10 + k % 200}", timeout=10))
            k += 1
            if time.monotonic() + 30 > end:
                break
            time.sleep(30)
        holders = h.summary()
    out.update(holders=holders, newcomers=len(newcomers),
               evicted=node.log_text().count("inbound slots full: evicting") - evictions,
               answered=sum(1 for n in newcomers if n.get("answered_after") is not None))
    if out["answered"] < len(newcomers):
        raise Failed(f"newcomers were locked out of {node.name}: {newcomers}")


def check_forwarded(node, out):
    """With trust_proxy on, x-forwarded-for is honoured only from the listed proxy (127.0.0.200), not from
    another loopback address: a local process cannot pick its own rate identity."""
    rpc = node.rpc.removeprefix("http://")
    spoofed = ha.forwarded(rpc, source="127.0.0.8", n=150)
    proxied = ha.forwarded(rpc, source="127.0.0.200", n=150)
    out.update(spoofed=spoofed["answers"], proxied=proxied["answers"])
    if spoofed["answers"].get("429", 0) == 0:
        raise Failed(f"x-forwarded-for from an unlisted loopback address escaped the rate limit: {spoofed}")
    if proxied["answers"].get("429", 0) != 0 or proxied["answers"].get("200", 0) != 150:
        raise Failed(f"the listed proxy's clients were not told apart: {proxied}")


def api_flood(node, mode, seconds, pin, every=0.05):
    """hostile_api.py's `mode` against the node while the honest /status client runs here, asking every `every`
    seconds; the flood's report with the latency and the node's CPU."""
    cpu0 = cpu_seconds(node)
    with ha.StatusLatency(node.rpc.removeprefix("http://"), every=every) as lat:
        time.sleep(0.5)
        t0 = time.monotonic()
        report = hostile_api(node, mode, seconds, pin)
        took = time.monotonic() - t0
    report["status"] = lat.summary()
    report["node_cpu_percent"] = round(100 * (cpu_seconds(node) - cpu0) / took)
    return report


# The API floods, with how often the honest client asks beside each.
API_FLOODS = (("preflights", 0.05), ("many-addresses", 0.05), ("blocks", 0.25))


def check_api_floods(node, seconds, pin, out):
    """Preflights pipelined from one address, cheap requests from a new address every hundred, then block reads
    on 40 threads from a new address every hundred: all are charged, the per-address buckets, the API's shared
    budget of processor time and the read permits keep the node's work bounded, and an honest client's /status
    is answered throughout."""
    for mode, every in API_FLOODS:
        r = api_flood(node, mode, seconds, pin, every)
        out[mode] = r
        st = r["status"]
        if st["failed"] or not st["answered"]:
            raise Failed(f"the honest /status client was refused during the {mode} flood: {st}")
        # Generous: CI machines are small and shared; the figures are in the log and docs/e2e.md.
        if st["p99_ms"] > 250:
            raise Failed(f"honest /status took {st['p99_ms']} ms (p99) during the {mode} flood")
        if not r["per_s"]:
            raise Failed(f"the {mode} flood got no answer: {r}")
    if out["preflights"]["answers"].get("429", 0) == 0:
        raise Failed(f"pipelined preflights from one address were never charged: {out['preflights']}")
    # One address, refused, is answered at its bucket's pace: 40 a second on each of its at most 32
    # connections, after the 120 of a full bucket (the preflights were answered at 9,570 a second under the
    # old budget, and at 38,000 without the pace).
    paced = 32 * 40 + 120 / seconds
    if out["preflights"]["per_s"] > 1.5 * paced:
        raise Failed(f"preflights from one address were answered at {out['preflights']['per_s']} a second, "
                     f"beyond their bucket's pace of {paced:.0f}")
    if out["blocks"]["answers"].get("200", 0) == 0:
        raise Failed(f"no block was read during the blocks flood: {out['blocks']}")


def hostile_api(node, mode, seconds, pin=None, *extra):
    """hostile_api.py's `mode` against the node, in a process of its own (pinned with taskset to `pin`),
    so that the honest client measured in this one shares nothing with it; its report."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hostile_api.py")
    cmd = [sys.executable, script, node.rpc.removeprefix("http://"), mode, "--seconds", str(seconds), *extra]
    if pin:
        cmd = ["taskset", "-c", pin] + cmd
    got = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 120)
    if got.returncode != 0:
        raise Failed(f"{mode} against {node.name} failed: {got.stderr[-2000:]}")
    return json.loads(got.stdout)


def check_idle_memory(node, seconds, out):
    """5,000 API connections that send nothing (the API keeps at most 4,096 open; 32 per address): the
    node's memory stays within 50 MiB of its idle figure."""
    with Sampler(node) as sm:
        idle = hostile_api(node, "idle", seconds, None, "--connections", "5000", "--first", "100000")
    out.update(idle=idle, rss_before=sm.rss_before, rss_peak=sm.rss_peak, fds_peak=sm.fds_peak)
    if sm.rss_peak - sm.rss_before > 50 * MiB:
        raise Failed(f"{node.name}'s memory grew from {sm.rss_before} KiB to {sm.rss_peak} KiB under 5,000 idle "
                     f"API connections")


# What any node may hold resident while the attacks that need no key run, whichever it is the target of.
RSS_BOUND = 300 * MiB


def run_attacks(net, attacks, seconds):
    """Runs `attacks` (name, function) side by side while the heights and every node's memory are sampled;
    every validator must keep finalising, every process must keep running and every node must stay within
    RSS_BOUND. Their reports, by name."""
    reports = {name: {} for name, _ in attacks}
    errors = []

    def job(name, fn):
        def go():
            try:
                fn(reports[name])
            except Exception as e:  # reported below, with the others'
                errors.append(f"{name}: {e}")
        return go

    before = net.heights()
    started = time.monotonic()
    with contextlib.ExitStack() as stack:
        memory = [stack.enter_context(Sampler(n)) for n in net.nodes]
        heights = run_while_sampling(net, [job(n, f) for n, f in attacks], seconds + 600)
    took = time.monotonic() - started
    for n in net.nodes:
        if not n.running():
            raise Failed(f"{n.name} exited with {n.exit_code()} during {', '.join(reports)}")
    after = net.heights()
    if errors:
        log(f"the reports, for the record: {json.dumps(reports)}")
        raise Failed("; ".join(errors))
    peaks = {sm.node.name: round(sm.rss_peak / 1024, 1) for sm in memory}
    over = {n: p for n, p in peaks.items() if p * 1024 > RSS_BOUND}
    if over:
        raise Failed(f"VmRSS above {RSS_BOUND // MiB} MiB during {', '.join(reports)}: {over} MiB")
    grew = {n: after[n] - before[n] for n in before}
    # A block every 2 s heartbeat when nothing holds the chain back; a quarter of that is the floor.
    if min(grew.values()) < max(2, int(took / 8)):
        raise Failed(f"the chain fell behind during {', '.join(reports)}: heights {before} -> {after}")
    lows = [min(h.values()) for h in heights]
    log(f"{', '.join(reports)}: {took:.0f} s, heights {before} -> {after} (lowest every second: "
        f"{lows if len(lows) <= 40 else lows[::max(1, len(lows) // 40)]}); peak VmRSS {peaks} MiB")
    return reports


def check_attacks(net, args):
    secs = 600 if args.long else 12
    n0, n1, n2, n3 = net.nodes
    r = run_attacks(net, [
        ("descriptors", lambda out: check_descriptors(n0, secs, 1024, out)),
        ("get_blocks flood", lambda out: check_get_blocks_flood(n2, secs, out)),
        ("slot lockout", lambda out: check_slot_lockout(n3, max(secs, 14), out)),
        ("forwarded-for", lambda out: check_forwarded(n0, out)),
    ], secs)
    d = r["descriptors"]
    log(f"descriptors: {n0.name} (limit 1,024) held {d['fds_before']} descriptors idle, at most {d['fds_peak']} "
        f"under {d['api']['connections']} idle API connections ({d['api']['made']} made, "
        f"{d['api']['closed_by_node']} closed by the node) and {d['p2p']['connections']} idle peer connections; "
        f"{d['honest'][0]} of {d['honest'][1]} honest requests on new connections answered")
    g = r["get_blocks flood"]
    log(f"get_blocks flood: {g['flood']['first']} peers ({g['flood']['closed']} closed for not reading, "
        f"reconnected), {g['flood']['sent']} requests; {n2.name} VmRSS "
        f"{g['rss_before'] / 1024:.1f} MiB before, peak {g['rss_peak'] / 1024:.1f} MiB, {g['cpu_percent']}% CPU; "
        f"a stranger answered in {g['asked']['answered_after']:.2f} s ({g['asked']['blocks']} blocks); honest "
        f"/status median {g['status']['median_ms']} ms, p99 {g['status']['p99_ms']} ms" +
        (f"; VmRSS at each minute: {g['minutes']} MiB" if g["minutes"] else ""))
    sl = r["slot lockout"]
    log(f"slot lockout: {sl['holders']['first']} holders, {sl['evicted']} evicted for newcomers; "
        f"{sl['answered']} of {sl['newcomers']} newcomers admitted and answered")
    f = r["forwarded-for"]
    log(f"x-forwarded-for from 127.0.0.8 (not a listed proxy): {f['spoofed']}; from the listed proxy: {f['proxied']}")

    check_large_flood(net, seconds=600 if args.long else 10)

    secs = 600 if args.long else 5
    r = run_attacks(net, [
        ("API floods", lambda out: check_api_floods(n0, secs, args.pin, out)),
        ("idle API connections", lambda out: check_idle_memory(n1, 2 * secs, out)),
    ], 2 * secs)
    for mode, _ in API_FLOODS:
        a = r["API floods"][mode]
        st = a["status"]
        log(f"{mode}: {a['per_s']} answers/s {a['answers']}, {n0.name} at {a['node_cpu_percent']}% CPU; honest "
            f"/status median {st['median_ms']} ms, p99 {st['p99_ms']} ms, max {st['max_ms']} ms "
            f"({st['answered']} answered)")
    im = r["idle API connections"]
    log(f"5,000 idle API connections on {n1.name}: VmRSS {im['rss_before'] / 1024:.1f} MiB before, peak "
        f"{im['rss_peak'] / 1024:.1f} MiB (+{(im['rss_peak'] - im['rss_before']) / 1024:.1f}); "
        f"at most {im['fds_peak']} descriptors; {im['idle']}")


def run(args, root):
    net = Network(args.program, root, validators=4, heartbeat_secs=2)
    # node0: the common limit of open files, soft and hard; proxy trust on for one listed proxy address.
    n0 = net.nodes[0]
    cfg = n0.config()
    cfg["trust_proxy"] = True
    cfg["trusted_proxies"] = ["127.0.0.200"]
    n0.write_config(cfg)
    wrap = ["prlimit", "--nofile=1024:1024"] + (["taskset", "-c", args.pin] if args.pin else [])
    n0.start(wrap=wrap)
    for n in net.nodes[1:]:
        n.start()
    for n in net.nodes:
        n.wait_up()
    n0.proc_cpus = len(os.sched_getaffinity(n0.proc.pid))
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
        check_attacks(net, args)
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


def add_args(ap):
    ap.add_argument("--pin", default=None, help="processors for node0 and the API floods (taskset -c), e.g. 0,1")


if __name__ == "__main__":
    main(run, __doc__, add_args)
