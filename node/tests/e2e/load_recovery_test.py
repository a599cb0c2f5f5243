"""Load recovery: quorveler-load keeps going when the node it posts to goes away.

One validator (its pool is the only copy of what it accepted) and
quorveler-load posting to it at a steady rate:

- the load generator is started before the node: it waits, saying so, and
  begins once the node answers;
- the node is killed (SIGKILL) while the funding transfers are being sent
  and started again: funding ends (what the chain had not taken is sent
  again);
- the node is killed during the load and started again: the transfers it
  had accepted and not yet put in a block are gone with its pool. The load
  generator gives them up after --lost-after, goes on from each account's
  nonce on chain, and every account sends again: each of them has transfers
  in blocks made after the restart. Every accepted transfer is either final
  or counted as lost.

With --long: three kills during a longer load."""

import json
import os
import subprocess
import threading
import time

from load_test import load_program
from localnet import Failed, Network, _started, eventually, log, main

ACCOUNTS = 16
RATE = 16
LOST_AFTER_S = 4


class LoadRun:
    """quorveler-load on its own thread, its lines kept with the time each was read."""

    def __init__(self, cmd):
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1)
        _started[self.proc.pid] = self.proc
        self.lines = []  # (monotonic time, line)
        self.cv = threading.Condition()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            print(f"    {line}", flush=True)
            with self.cv:
                self.lines.append((time.monotonic(), line))
                self.cv.notify_all()

    def wait_line(self, prefix, timeout):
        """The first line starting with `prefix` (waiting for it); Failed if the program ends first."""
        deadline = time.monotonic() + timeout
        with self.cv:
            while True:
                for _, line in self.lines:
                    if line.startswith(prefix):
                        return line
                if self.proc.poll() is not None and not self.thread.is_alive():
                    raise Failed(f"quorveler-load exited {self.proc.returncode} before printing {prefix!r}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Failed(f"quorveler-load printed no {prefix!r} line within {timeout} s")
                self.cv.wait(min(left, 0.5))

    def finish(self, timeout):
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise Failed(f"quorveler-load took more than {timeout} s")
        self.thread.join(timeout=10)
        _started.pop(self.proc.pid, None)
        if code != 0:
            raise Failed(f"quorveler-load exited {code}:\n" + "\n".join(l for _, l in self.lines[-20:]))


def crash_and_restart(node, down_s):
    node.kill()
    log(f"{node.name} killed; starting it again in {down_s} s")
    time.sleep(down_s)
    node.start()
    node.wait_up()
    return node.height()


def crash_with_a_full_pool(node, down_s):
    """crash_and_restart once the node's pool holds a few transfers, so that
    the kill loses some: at a moment just after a block the pool can be
    empty, and nothing would be lost."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            pool = node.status().get("mempool", 0)
            if pool >= 3:
                log(f"{pool} transfers in {node.name}'s pool")
                break
        except (OSError, ValueError, Failed):
            pass
        time.sleep(0.02)
    return crash_and_restart(node, down_s)


def senders(node, first, last):
    """The senders of the transactions in final blocks first..last."""
    seen = set()
    for h in range(first, last + 1):
        b = node.get(f"/block/{h}")
        for tx in b["block"]["txs"]:
            seen.add(tx["from"])
    return seen


def run(args, root):
    kills = 3 if args.long else 1
    duration = 60 if args.long else 24
    net = Network(args.program, os.path.join(root, "net1"), validators=1, block_time_ms=1000)
    node = net.nodes[0]
    summary_path = os.path.join(root, "summary.json")
    cmd = [load_program(args), "--key", net.faucet_key, "--rpc", node.rpc, "--summary-json", summary_path,
           "--accounts", ACCOUNTS, "--rate", RATE, "--window", 4, "--duration", duration, "--settle", 30,
           "--progress", 1, "--threads", 2, "--loopback-sources", 4, "--lost-after", LOST_AFTER_S, "--wait", 60]
    load = LoadRun([str(c) for c in cmd])

    # Not up yet: it waits, and says so.
    load.wait_line("waiting for " + node.rpc, timeout=30)
    node.start()
    node.wait_up()

    # Killed while it holds the funding transfers.
    load.wait_line("funding ", timeout=60)
    time.sleep(0.3)
    crash_and_restart(node, 1)

    load.wait_line("load:", timeout=120)
    me = node.status()["faucet"]
    restarts = []
    for k in range(kills):
        time.sleep(duration / (kills + 1) - (2 if k == 0 else 0))
        restarts.append(crash_with_a_full_pool(node, 2))
        log(f"restarted at height {restarts[-1]}")
    load.finish(timeout=duration + 120)

    with open(summary_path) as f:
        s = json.load(f)
    log(f"accepted {s['accepted']}, included {s['included']}, lost {s['lost']}, given up {s['given_up']}, "
        f"refused {sum(s['refused'].values())}: {s['refused']}")
    if s["given_up"] == 0:
        raise Failed("the kill lost no accepted transfer, or the load generator never gave one up")
    if s["included"] + s["lost"] != s["accepted"]:
        raise Failed(f"{s['accepted']} accepted, but {s['included']} final and {s['lost']} lost")
    # After the last restart every account sends again: each has a transfer in a block made after it.
    top = node.height()
    after = senders(node, restarts[-1] + 1, top) - {me}
    log(f"blocks {restarts[-1] + 1}..{top}, made after the last restart, carry transfers of {len(after)} accounts")
    if len(after) < ACCOUNTS:
        raise Failed(f"only {len(after)} of {ACCOUNTS} accounts sent again after the restart")
    # The load went on at its rate, not merely trickled.
    load_ms = s["load_ms"]
    if s["included"] < RATE * (load_ms / 1000) / 2:
        raise Failed(f"{s['included']} transfers final in {load_ms} ms at {RATE} a second")
    eventually(lambda: node.running(), 1, "the node still running")


if __name__ == "__main__":
    main(run, __doc__)
