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


def equivocate(net, program, twin, via, both=False):
    """Runs the equivocator with `twin`'s key through `via`; the address, the votes' height and the final
    block that carries the evidence."""
    key = os.path.join(twin.dir, twin.config()["validator_key"])
    cmd = [program, "--key", key, "--genesis", net.genesis_path, "--peer", via.p2p, "--timeout", "30"]
    r = subprocess.run(cmd + (["--both"] if both else []), capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise Failed(f"e2e_equivocate exited {r.returncode}: {r.stdout} {r.stderr}")
    sent = json.loads(r.stdout.strip().splitlines()[-1])
    address = sent["validator"]
    how = "two prevotes of its own" if both else "a prevote against its honest twin's"
    log(f"{address[:12]}… (the key of {twin.name}, through {via.name}) sent {how} at height {sent['height']} "
        f"round {sent['round']}; the network gossiped the evidence")

    ev_height, ev = eventually(lambda: find_evidence(net, via, address, sent["height"]), 30,
                               "the evidence in a final block")
    a, b = ev["vote_a"], ev["vote_b"]
    same = all(a[k] == b[k] for k in ("validator", "height", "round", "vtype"))
    if not same or a["block_hash"] == b["block_hash"] or a["height"] != sent["height"]:
        raise Failed(f"the evidence is not two contradicting votes of one point: {ev}")
    log(f"the evidence is in block {ev_height}, {ev_height - sent['height']} block(s) after the votes' height")
    return address, ev_height


def check_punished(net, punished, before, ev_height):
    """Every node shows each address of `punished` jailed with the stake it should have kept (coins in
    units), through /validators and the `validators` command, and every other validator untouched."""
    for n in net.nodes:
        net.wait_height(ev_height, nodes=[n], timeout=30)
        listed = {x["address"]: x for x in json.loads(net.cli("validators", "--rpc", n.rpc))["validators"]}
        for address, kept in punished.items():
            v = validator(n, address)
            if not v["jailed"] or units(v["slashed"]) == 0 or units(v["stake"]) != kept:
                raise Failed(f"{n.name} shows {address}: jailed {v['jailed']}, stake {v['stake']}, slashed "
                             f"{v['slashed']}; expected jailed with {kept} units")
            if not listed[address]["jailed"] or listed[address]["stake"] != v["stake"]:
                raise Failed(f"the validators command on {n.name} disagrees with /validators: {listed[address]}")
        for other, o in listed.items():
            if other not in punished and (o["jailed"] or o["stake"] != before[other]["stake"]):
                raise Failed(f"{n.name}: the honest validator {other} was punished too: {o}")


def run(args, root):
    program = find_equivocator(args)
    net = Network(args.program, root, validators=4, heartbeat_secs=2)
    net.start()
    net.wait_height(2, timeout=60)
    before = {v["address"]: v for v in net.nodes[0].get("/validators")["validators"]}

    # node1's key from another "machine", through node0: the honest prevote and the conflicting one meet at
    # every node.
    first, ev_height = equivocate(net, program, net.nodes[1], net.nodes[0])
    if first not in before:
        raise Failed(f"the equivocator's address {first} is no validator")
    was = units(before[first]["stake"])
    check_punished(net, {first: was - was * SLASH_BPS // 10000}, before, ev_height)
    v = validator(net.nodes[0], first)
    log(f"{first[:12]}… is jailed with stake {before[first]['stake']} -> {v['stake']} coins "
        f"(slashed {v['slashed']}) on every node")

    if args.long:
        # A second offender while the first fault is recent: the level is three times the two faults'
        # shares together (25% and 1/3.25 of the weight), above 100%, so both lose everything, and the
        # two honest validators, holding all the weight left, go on alone.
        second, ev_height = equivocate(net, program, net.nodes[2], net.nodes[3], both=True)
        check_punished(net, {first: 0, second: 0}, before, ev_height)
        log(f"a second offender {second[:12]}…: both jailed with their whole stake slashed on every node")

    # The honest validators, and the twins' own nodes, go on.
    for n in net.nodes:
        if not n.running():
            raise Failed(f"{n.name} exited with {n.exit_code()}")
    net.wait_height(ev_height + 3, timeout=30)
    top = net.check_agree()
    log(f"the network went on to height {top}; all four nodes agree")


def options(ap):
    ap.add_argument("--equivocator", help="the e2e_equivocate program (default: beside --program's build tree)")


if __name__ == "__main__":
    main(run, __doc__, options)
