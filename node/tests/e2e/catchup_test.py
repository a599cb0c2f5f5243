"""Nodes that join late catch up, by blocks and from a trusted checkpoint.

Four validators on a fast chain (half-second blocks and heartbeat) that
keep a snapshot every SNAPSHOT_INTERVAL blocks, served in chunks of 64 KiB.
Then:

1. a fifth node (not a validator) starts once the chain is more than two
   block replies long (ten with --long), catches up by blocks within CATCHUP_BOUND_S and goes
   on following the chain;
2. a sixth node starts from a trusted checkpoint (the newest one a
   validator lists), downloads that snapshot in chunks (its log says so),
   takes the blocks after it and follows the chain.

Every node ends with the same blocks and state."""

import json
import time

from localnet import Failed, eventually, log, main, Network

SNAPSHOT_INTERVAL = 10
CHUNK_BYTES = 65536
# More than two answers of 20 blocks, so that the catch-up must ask more than once after its first
# answer; ten with --long.
BEHIND = 50
BEHIND_LONG = 200
CATCHUP_BOUND_S = 20


def fast_network(args, root):
    net = Network(args.program, root, validators=4, heartbeat_secs=1)
    g = net.genesis()
    g["params"]["block_time_ms"] = 500
    g["params"]["heartbeat_ms"] = 500
    with open(net.genesis_path, "w") as f:
        json.dump(g, f, indent=2)
    for n in net.nodes:
        cfg = n.config()
        cfg["snapshot_interval"] = SNAPSHOT_INTERVAL
        n.write_config(cfg)
    return net


def follow(net, node, what, timeout):
    """Waits until `node` stands at the validators' head of now, then sees it move on; seconds taken."""
    t0 = time.monotonic()
    head = max(n.height() for n in net.nodes[:4])
    eventually(lambda: node.height() >= head, timeout, f"{node.name} to {what} up to height {head}")
    took = time.monotonic() - t0
    net.wait_height(head + 3, nodes=[node], timeout=30)
    return took


def run(args, root):
    net = fast_network(args, root)
    env = {"QUORVELER_SNAPSHOT_CHUNK_BYTES": str(CHUNK_BYTES)}
    for n in net.nodes:
        n.start(env)
    for n in net.nodes:
        n.wait_up()
    behind = BEHIND_LONG if args.long else BEHIND
    net.wait_height(behind, timeout=behind * 2)

    late = net.add_node("late")
    t0 = time.monotonic()
    late.start()
    late.wait_up()
    took = follow(net, late, "catch up by blocks", CATCHUP_BOUND_S)
    log(f"late node caught up {behind}+ blocks in {took:.1f} s ({time.monotonic() - t0:.1f} s from its start)")

    cps = net.nodes[1].get("/checkpoints")["checkpoints"]
    if not cps:
        raise Failed("a validator lists no checkpoint")
    cp = max(cps, key=lambda c: c["height"])
    # Only the validators keep a snapshot at every SNAPSHOT_INTERVAL; the late
    # node, which caught up by blocks, has none at the checkpoint and leaves
    # a download from it unanswered until the minute's idle limit.
    synced = net.add_node("fromcp", trusted_checkpoint=(cp["height"], cp["hash"]),
                          peers=[n.p2p for n in net.nodes[:4]])
    t0 = time.monotonic()
    synced.start()
    synced.wait_up()
    took = follow(net, synced, "sync from the checkpoint", CATCHUP_BOUND_S)
    line = f"snapshot at height {cp['height']} received in "
    got = [s for s in synced.log_text().splitlines() if line in s]
    if not got:
        raise Failed(f"{synced.name} did not log `{line}...`:\n{synced.log_text()[-3000:]}")
    if synced.height() < cp["height"] or "replaying stored blocks" in synced.log_text():
        raise Failed(f"{synced.name} did not start from the snapshot")
    log(f"checkpoint node: {got[0].split('] ')[-1]}; at the head {took:.1f} s after its start")

    net.check_agree(nodes=net.nodes[:5])
    net.check_agree(nodes=[*net.nodes[:4], synced], first=cp["height"] + 1)


if __name__ == "__main__":
    main(run, __doc__)
