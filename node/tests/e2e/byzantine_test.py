"""A byzantine validator: one validator's key on two machines.

The key's own node keeps running normally while a second program
(e2e_equivocate) holding the same key joins the network as a peer and signs,
once, a prevote that contradicts the one the honest node casts for the same
height, round and step. The network must notice, put the evidence of the
equivocation in a final block, slash and jail the validator there (seen
through /validators and the `validators` command on every node), and go on
finalising with the other three."""

import json
import os
import subprocess

from localnet import Failed, Network, eventually, log, main

# The slash of a single fault: three times its share of the weight, 25% here.
SLASH_BPS = 7500


def find_equivocator(args):
    if args.equivocator:
        return args.equivocator
    # Beside the program in a build tree: <tree>/node/src/main/quorveler-node and
    # <tree>/node/tests/e2e/e2e_equivocate.
    tree = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(args.program)))))
    path = os.path.join(tree, "node", "tests", "e2e", "e2e_equivocate")
    if not os.path.exists(path):
        raise Failed(f"no e2e_equivocate at {path}; build the target or pass --equivocator")
    return path


def units(coins):
    whole, _, frac = coins.partition(".")
    return int(whole) * 10**8 + int((frac + "0" * 8)[:8])


def validator(node, address):
    for v in node.get("/validators")["validators"]:
        if v["address"] == address:
            return v
    raise Failed(f"{address} is not among {node.name}'s validators")


def find_evidence(net, node, address, start):
    """The first final block from `start` whose evidence names `address`: (height, evidence)."""
    h = start
    while h <= node.height():
        for ev in net.nodes[0].get(f"/block/{h}")["block"]["evidence"]:
            if ev["vote_a"]["validator"] == address:
                return h, ev
        h += 1
    return None


def run(args, root):
    program = find_equivocator(args)
    net = Network(args.program, root, validators=4, heartbeat_secs=2)
    net.start()
    net.wait_height(2, timeout=60)
    twin = net.nodes[1]
    target = net.nodes[0]
    key = os.path.join(twin.dir, twin.config()["validator_key"])
    before = {v["address"]: v for v in target.get("/validators")["validators"]}

    # The twin's key, from another "machine", through another node than its own: the honest prevote and
    # the conflicting one meet at every node.
    r = subprocess.run([program, "--key", key, "--genesis", net.genesis_path, "--peer", target.p2p,
                        "--timeout", "30"], capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise Failed(f"e2e_equivocate exited {r.returncode}: {r.stdout} {r.stderr}")
    sent = json.loads(r.stdout.strip().splitlines()[-1])
    address = sent["validator"]
    if address not in before:
        raise Failed(f"the equivocator's address {address} is no validator")
    log(f"{address[:12]}… (the key of {twin.name}) prevoted twice at height {sent['height']} round "
        f"{sent['round']}; the network gossiped the evidence")

    found = eventually(lambda: find_evidence(net, target, address, sent["height"]), 30,
                       "the evidence in a final block")
    ev_height, ev = found
    a, b = ev["vote_a"], ev["vote_b"]
    same = all(a[k] == b[k] for k in ("validator", "height", "round", "vtype"))
    if not same or a["block_hash"] == b["block_hash"] or a["height"] != sent["height"]:
        raise Failed(f"the evidence is not two contradicting votes of one point: {ev}")
    log(f"the evidence is in block {ev_height}, {ev_height - sent['height']} block(s) after the votes' height")

    # Every node reports the same punishment, through the API and the `validators` command.
    for n in net.nodes:
        net.wait_height(ev_height, nodes=[n], timeout=30)
        v = validator(n, address)
        stake, was = units(v["stake"]), units(before[address]["stake"])
        if not v["jailed"] or units(v["slashed"]) == 0:
            raise Failed(f"{n.name} shows {address} not jailed or not slashed: {v}")
        if stake != was - was * SLASH_BPS // 10000:
            raise Failed(f"{n.name}: stake {v['stake']} after the slash of {SLASH_BPS} bps of {before[address]['stake']}")
        listed = {x["address"]: x for x in json.loads(net.cli("validators", "--rpc", n.rpc))["validators"]}
        if not listed[address]["jailed"] or listed[address]["stake"] != v["stake"]:
            raise Failed(f"the validators command on {n.name} disagrees with /validators: {listed[address]}")
        for other, o in listed.items():
            if other != address and (o["jailed"] or o["stake"] != before[other]["stake"]):
                raise Failed(f"{n.name}: the honest validator {other} was punished too: {o}")
    log(f"{address[:12]}… is jailed with stake {before[address]['stake']} -> {v['stake']} coins "
        f"(slashed {v['slashed']}) on every node")

    # The honest three, and the twin's own node, go on.
    if not twin.running():
        raise Failed(f"{twin.name}, the key's honest node, exited with {twin.exit_code()}")
    net.wait_height(ev_height + 3, timeout=30)
    top = net.check_agree()
    log(f"the network went on to height {top}; all four nodes agree")


def options(ap):
    ap.add_argument("--equivocator", help="the e2e_equivocate program (default: beside --program's build tree)")


if __name__ == "__main__":
    main(run, __doc__, options)
