"""Four validators from init-local come up, finalise the same blocks, stop
cleanly on SIGTERM and resume at the same head."""

from localnet import Failed, Network, log, main


def run(args, root):
    net = Network(args.program, root, validators=4, heartbeat_secs=2)
    net.start()
    net.wait_height(3, timeout=60)
    top = net.check_agree()
    log(f"four nodes agree up to height {top}")
    codes = net.stop()
    if any(c != 0 for c in codes.values()):
        raise Failed(f"a clean stop did not exit 0: {codes}")
    net.start()
    for n in net.nodes:
        if n.height() < top:
            raise Failed(f"{n.name} resumed at {n.height()}, below {top}")
    net.wait_height(top + 2, timeout=60)
    log(f"resumed and went on to {net.check_agree()}")


if __name__ == "__main__":
    main(run, __doc__)
