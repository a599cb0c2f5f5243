"""A node that is not a validator and reaches no peer says so, in its log and
in /status, naming each address it tried and why it failed; it does not say
it waits for validators, which only a validator does."""

from localnet import Failed, Network, eventually, free_ports, log, main

REFUSED = "connection refused: nothing listens on that port"


def run(args, root):
    # The chain's one validator is never started: nothing answers there.
    net = Network(args.program, root, validators=1)
    absent = f"127.0.0.1:{free_ports(1)[0]}"
    nowhere = "seed-1.testnet.quorveler.invalid:26656"  # a name that cannot resolve (RFC 6761)
    follower = net.add_node("follower", peers=[absent, nowhere])
    follower.start()
    follower.wait_up()

    def notice():
        return next((line for line in follower.log_text().splitlines() if " WARN no peer reachable: " in line),
                    None)
    line = eventually(notice, 15, "the follower to say that it reaches no peer")
    if f"{absent} ({REFUSED})" not in line or f"{nowhere} (the host name " not in line:
        raise Failed(f"the notice does not name each address with its reason: {line}")
    log(f"the log says: {line.split(' WARN ', 1)[1]}")

    status = follower.status()
    reach = status.get("no_peer_reachable")
    if not isinstance(reach, dict) or status["peers"]:
        raise Failed(f"/status does not say that no peer is reachable: {status}")
    tried = {t["address"]: t["error"] for t in reach["tried"]}
    if set(tried) != {absent, nowhere} or tried[absent] != REFUSED or not tried[nowhere].startswith("the host name "):
        raise Failed(f"/status names {tried}")
    log(f"/status says since {reach['since_ms']}: {tried}")

    if "waiting for validators" in follower.log_text():
        raise Failed("a node that is not a validator says it waits for validators")
    if follower.stop() != 0:
        raise Failed("the follower did not stop cleanly")


if __name__ == "__main__":
    main(run, __doc__)
