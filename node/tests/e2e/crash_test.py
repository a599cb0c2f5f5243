"""Validators killed with SIGKILL while transactions flow, and started again.

Four validators that keep a snapshot every SNAPSHOT_INTERVAL blocks, with
transfers submitted all the time from a few funded keys. One validator at a
time is killed at a random moment and started again (20 times, 100 with
--long; the node, the moment and the time it stays down come from the seed;
one time in eight it is killed again during its start-up), after every tenth
two at once (no quorum left), then all four at once (the long run also keeps
one down for 45 s four times and kills all four three times). After every
crash:

- the restarted node opens its data directory and resumes at or above the
  height it had reached before the kill (no node's height ever goes back);
- every node is final again, above the highest height seen before the kill
  and the head of the others at the restart, within FINAL_BOUND_S of the
  restart;
- no node has halted or written a conflict file.

At the end every node holds the same blocks and state (check_agree), no block
carries evidence, no validator is jailed or slashed, and the transfers the
network confirmed are all in the agreed state."""

import glob
import os
import random
import threading
import time

from localnet import Failed, Network, eventually, log, main

# How long after its restart every node must be final again above the
# heights seen before the kill. A lone restarted validator needs one block
# time to start up and one to hear the next block; a round lost to a killed
# leader adds a propose timeout (3 s and more in later rounds).
FINAL_BOUND_S = 30
SNAPSHOT_INTERVAL = 5


class Traffic:
    """Transfers from a few funded keys, one pending transaction per key at a time, each to a node that is
    running at the moment it is sent. Runs on its own thread until stopped."""

    def __init__(self, net, senders, recipients, seed):
        self.net = net
        self.senders = senders  # [(key path, address)]
        self.recipients = recipients
        self.rng = random.Random(seed)
        self.stop_flag = threading.Event()
        self.submitted = 0
        self.refused = 0
        self.error = None
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self.thread.start()

    def stop(self):
        self.stop_flag.set()
        self.thread.join(timeout=60)
        if self.error:
            raise Failed(f"the transaction thread failed: {self.error}")

    def _running_node(self):
        up = [n for n in self.net.nodes if n.running()]
        return self.rng.choice(up) if up else None

    def _run(self):
        try:
            pending = {}  # key -> (the nonce that shows it final, monotonic time sent)
            while not self.stop_flag.is_set():
                for key, addr in self.senders:
                    node = self._running_node()
                    if node is None:
                        continue
                    try:
                        nonce = node.get(f"/account/{addr}", timeout=5).get("nonce", 0)
                    except OSError:
                        continue  # killed under our feet
                    if key in pending and nonce < pending[key][0] and time.monotonic() - pending[key][1] < 10:
                        continue
                    # Sent again after 10 s: the node that took it may have been killed before relaying it.
                    r = self.net.cli("send", "--key", key, "--to", self.rng.choice(self.recipients),
                                     "--amount", "0.001", "--rpc", node.rpc, check=False, timeout=30)
                    if r.returncode == 0:
                        self.submitted += 1
                        pending[key] = (nonce + 1, time.monotonic())
                    else:
                        self.refused += 1
                self.stop_flag.wait(0.3)
        except Exception as e:  # reported by stop()
            self.error = repr(e)


def nonces(node, senders):
    return [node.get(f"/account/{addr}").get("nonce", 0) for _, addr in senders]


class Watch:
    """The highest height seen of every node; a lower one seen later is a lost final block."""

    def __init__(self, net):
        self.net = net
        self.best = {n.name: 0 for n in net.nodes}

    def see(self, node, height):
        if height < self.best[node.name]:
            raise Failed(f"{node.name} went back from height {self.best[node.name]} to {height}")
        self.best[node.name] = height

    def poll(self):
        for n in self.net.nodes:
            if not n.running():
                code = n.exit_code()
                raise Failed(f"{n.name} exited with {code}:\n{n.log_text()[-3000:]}")
            self.see(n, n.height())
        return dict(self.best)


def no_conflict_files(net):
    found = [p for n in net.nodes for p in glob.glob(os.path.join(n.data_dir, "CONFLICT-height-*.json"))]
    if found:
        raise Failed(f"conflict file written: {found}")


def final_again(net, watch, above, started_at):
    """Waits until every node is final above `above`; the seconds since started_at."""
    def all_above():
        return min(watch.poll().values()) > above
    eventually(all_above, FINAL_BOUND_S, f"every node final above height {above}")
    return time.monotonic() - started_at


def crash_one(net, watch, rng, outage=None):
    """Kills one validator at a random moment and starts it again, after `outage` seconds if given; (node,
    seconds down, blocks the others made meanwhile, seconds to final)."""
    time.sleep(rng.uniform(0.0, 2.0))  # any moment of the 2 s block cycle
    victim = rng.choice(net.nodes)
    before = watch.poll()
    victim.kill()
    # Mostly a quick restart, within the block it missed; one in four stays down for a few blocks and must
    # catch up by blocks.
    down = rng.uniform(3.0, 7.0) if rng.random() < 0.25 else rng.uniform(0.0, 1.0)
    if outage is not None:
        down = outage
    time.sleep(down)
    head = max(n.height() for n in net.nodes if n.running())
    if rng.random() < 0.125:
        # Killed again while it opens its data directory and replays.
        victim.start()
        time.sleep(rng.uniform(0.0, 0.3))
        victim.kill()
        log(f"{victim.name} killed again during its start-up")
    t0 = time.monotonic()
    victim.start()
    at = victim.wait_up()["height"]
    watch.see(victim, at)
    took = final_again(net, watch, max(max(before.values()), head), t0)
    no_conflict_files(net)
    return victim, down, head - before[victim.name], took


def crash_all(net, watch, nodes=None):
    """Kills `nodes` (every node by default) at once and starts them again; seconds to final."""
    nodes = nodes or net.nodes
    before = watch.poll()
    for n in nodes:
        n.kill()
    t0 = time.monotonic()
    for n in nodes:
        n.start()
    for n in nodes:
        watch.see(n, n.wait_up()["height"])
    took = final_again(net, watch, max(before.values()), t0)
    no_conflict_files(net)
    return took


def check_history(net, top):
    """No block up to `top` carries evidence, and no validator is jailed, slashed or inactive."""
    node = net.nodes[0]
    for h in range(1, top + 1):
        ev = node.get(f"/block/{h}")["block"]["evidence"]
        if ev:
            raise Failed(f"block {h} carries evidence against an honest validator: {ev}")
    for n in net.nodes:
        for v in n.get("/validators")["validators"]:
            if v["jailed"] or v["downtime_jailed"] or not v["active"] or v["slashed"] != "0.00000000":
                raise Failed(f"{n.name} shows validator {v['address']} punished: {v}")


def run(args, root):
    rng = random.Random(args.seed)
    crashes = 100 if args.long else 20
    net = Network(args.program, root, validators=4, heartbeat_secs=2)
    for n in net.nodes:
        # A snapshot every few blocks, so that kills also land while one is written and restarts start
        # from one.
        cfg = n.config()
        cfg["snapshot_interval"] = SNAPSHOT_INTERVAL
        n.write_config(cfg)
    net.start()
    net.wait_height(1, timeout=60)

    # Two funded keys beside the faucet, so that three transfers can be pending at once.
    senders = [(net.faucet_key, net.address(net.faucet_key))]
    for i in range(2):
        senders.append(net.keygen(f"sender{i}"))
        # The node's faucet counts its own pending transfers in the nonce, so both go into one block.
        got = net.nodes[0].post(f"/faucet/{senders[-1][1]}", {})
        if "error" in got:
            raise Failed(f"the faucet refused: {got}")
    net.wait_nonce(net.nodes[0], senders[0][1], 2)
    recipients = [net.keygen(f"to{i}")[1] for i in range(3)]
    traffic = Traffic(net, senders, recipients, args.seed + 1)
    traffic.start()

    watch = Watch(net)
    times = []
    start_nonces = sum(nonces(net.nodes[0], senders))
    all_times = []
    pair_times = []
    for i in range(crashes):
        # The long run also keeps a validator down for 45 s four times, for a catch-up of some 15 blocks,
        # and kills all four at once three times.
        outage = 45.0 if args.long and i % 25 == 24 else None
        victim, down, behind, took = crash_one(net, watch, rng, outage)
        times.append(took)
        log(f"crash {i + 1}/{crashes}: {victim.name} down {down:.1f} s, {behind} blocks behind, every node "
            f"final again {took:.1f} s after its restart (heights {watch.best})")
        if i + 1 == crashes or (args.long and i % 33 == 32):
            all_times.append(crash_all(net, watch))
            log(f"all four killed and restarted: final again {all_times[-1]:.1f} s after the restart")
        elif i % 10 == 9:
            # Two at once: the others are no quorum, and the chain stands still until both are back.
            pair = rng.sample(net.nodes, 2)
            pair_times.append(crash_all(net, watch, pair))
            log(f"{pair[0].name} and {pair[1].name} killed and restarted: final again {pair_times[-1]:.1f} s "
                f"after the restart")

    traffic.stop()
    top = net.check_agree()
    check_history(net, top)
    no_conflict_files(net)
    confirmed = sum(nonces(net.nodes[0], senders)) - start_nonces
    if confirmed == 0:
        raise Failed("no transfer was confirmed while the validators crashed")
    times.sort()
    log(f"{crashes} single crashes: final again after the restart in median {times[len(times) // 2]:.1f} s, "
        f"worst {times[-1]:.1f} s (bound {FINAL_BOUND_S} s); all four at once: "
        f"{', '.join(f'{t:.1f}' for t in all_times)} s; two at once: worst {max(pair_times, default=0):.1f} s; "
        f"{traffic.submitted} transfers submitted, {confirmed} confirmed, {traffic.refused} refused; "
        f"{top} blocks agreed")


if __name__ == "__main__":
    main(run, __doc__)
