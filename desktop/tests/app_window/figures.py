#!/usr/bin/env python3
"""The desktop app's launch time, memory and idle CPU, in a real window.

Runs the window tests' driver (desktop_app_driver) under `xvfb-run -a` on a
data directory of its own with a node already initialised: first a start
that sets the node up, then RUNS starts of the `second` scenario, each
timed from the program's start to the wallet page loaded and to the wallet
ready; then one `idle` start, whose processes (the app, the web view's,
the node) are measured over SECONDS of idling: CPU as a share of one core,
resident memory (RSS) and proportional memory (PSS).

Usage: figures.py DRIVER NODE [RUNS] [SECONDS]
"""
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time


def lines_of(text):
    out = {}
    for line in text.splitlines():
        if ": " in line:
            k, v = line.split(": ", 1)
            out[k] = v
    return out


def descendants(root):
    kids = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        kids.setdefault(int(fields[1]), []).append(int(pid))
    out, todo = [], [root]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def sample(pid):
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    name = stat[stat.find("(") + 1:stat.rfind(")")]
    fields = stat[stat.rfind(")") + 2:].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    mem = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if parts[0] in ("Rss:", "Pss:"):
                mem[parts[0][:-1]] = int(parts[1])
    return name, cpu, mem


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__.strip().splitlines()[-1])
    driver, node = (os.path.abspath(a) for a in sys.argv[1:3])
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    seconds = int(sys.argv[4]) if len(sys.argv) > 4 else 60
    work = tempfile.mkdtemp(prefix="qvl-desktop-figures-")
    subprocess.run([node, "init-local", "--validators", "1", "--dir", f"{work}/chain"], check=True,
                   stdout=subprocess.DEVNULL)
    with open(f"{work}/chain/genesis.json") as f:
        genesis = json.load(f)
    genesis_hash = subprocess.run([node, "genesis-hash", "--genesis", f"{work}/chain/genesis.json"], check=True,
                                  capture_output=True, text=True).stdout.split()[0]
    with open(f"{work}/profile.json", "w") as f:
        json.dump({"profile_version": 1, "name": "figures", "chain_id": genesis["chain_id"],
                   "genesis_hash": genesis_hash, "seed_peers": ["127.0.0.1:9"], "genesis": genesis}, f)
    env = {**os.environ, "QUORVELER_DATA_DIR": f"{work}/app", "QUORVELER_PROFILE": f"{work}/profile.json",
           "QUORVELER_NODE_BIN": node, "QUORVELER_MACHINE_DIR": f"{work}/machine", "HOME": f"{work}/home",
           "NO_AT_BRIDGE": "1"}
    run = lambda scenario: lines_of(subprocess.run(["xvfb-run", "-a", driver, scenario], env=env, capture_output=True,
                                                   text=True, timeout=180).stdout)
    run("second")  # sets the node up (init-node) and the web view's folders
    loaded, ready = [], []
    for _ in range(runs):
        r = run("second")
        loaded.append(int(r["page_loaded_ms"]))
        ready.append(int(r["wallet_ready_ms"]))
    print(f"launch to the wallet page loaded: median {statistics.median(loaded)} ms, "
          f"min {min(loaded)}, max {max(loaded)} ({runs} starts)")
    print(f"launch to the wallet ready (its module loaded): median {statistics.median(ready)} ms, "
          f"min {min(ready)}, max {max(ready)}")

    p = subprocess.Popen(["xvfb-run", "-a", driver, "idle"], env=env, stdout=subprocess.PIPE, text=True)
    try:
        while "idle: waiting" not in (p.stdout.readline() or "idle: waiting"):
            pass
        time.sleep(20)  # the first polls and the page's own start-up work
        procs = [q for q in descendants(p.pid) if sample_ok(q)]
        app = [q for q in procs if sample(q)[0] == "desktop_app_dri"]
        before = {q: sample(q) for q in procs}
        t0 = time.monotonic()
        time.sleep(seconds)
        elapsed = time.monotonic() - t0
        print(f"idle over {seconds} s with the node running (the app's own share first):")
        for q in sorted(procs, key=lambda q: q not in app):
            name, cpu, mem = sample(q)
            if name in ("xvfb-run", "sh") or name.startswith("Xvfb"):
                continue
            share = 100 * (cpu - before[q][1]) / elapsed
            label = "app" if q in app else name
            print(f"  {label:18} CPU {share:5.2f}% of a core  RSS {mem['Rss'] / 1024:6.1f} MiB  "
                  f"PSS {mem['Pss'] / 1024:6.1f} MiB")
    finally:
        for q in descendants(p.pid):
            if sample_ok(q) and sample(q)[0] == "desktop_app_dri":
                os.kill(q, signal.SIGTERM)
        p.wait(timeout=60)


def sample_ok(pid):
    try:
        sample(pid)
        return True
    except OSError:
        return False


if __name__ == "__main__":
    main()
