"""Load: quorveler-load funds fresh accounts from the faucet key and submits
transfers to all four validators; blocks fill, every accepted transfer
becomes final, and the nodes agree.

With --long, the measuring run: at the default 2,000 ms block time and at
250 ms, a minute of load as fast as the nodes take it, printing block fill,
submission-to-final times, and each node's CPU (utime+stime over the load
window, as % of one core) and memory (VmRSS, VmHWM)."""

import json
import os
import subprocess
import time

from localnet import Failed, Network, _started, log, main


def load_program(args):
    """The quorveler-load of the same build tree as --program."""
    p = os.environ.get("QVL_LOAD_PROGRAM")
    if not p:
        p = os.path.join(os.path.dirname(os.path.abspath(args.program)), "..", "loadgen", "quorveler-load")
    if not os.access(p, os.X_OK):
        raise Failed(f"no quorveler-load at {p} (set QVL_LOAD_PROGRAM)")
    return p


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime (fields 14 and 15)


def memory_kib(pid):
    got = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                got[key] = int(rest.split()[0])
    return got


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def run_load(args, net, root, tag, load_args, timeout):
    """Runs quorveler-load against every node; the summary (JSON) and per-node figures over the load window."""
    summary_path = os.path.join(root, f"summary-{tag}.json")
    cmd = [load_program(args), "--key", net.faucet_key, "--summary-json", summary_path,
           "--rpc", ",".join(n.rpc for n in net.nodes), *map(str, load_args)]
    log(f"{tag}: {' '.join(cmd[1:])}")
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1)
    _started[proc.pid] = proc
    pids = [n.proc.pid for n in net.nodes]
    hz = os.sysconf("SC_CLK_TCK")
    start = end = None
    deadline = time.monotonic() + timeout
    lines = []
    for line in proc.stdout:
        line = line.rstrip("\n")
        lines.append(line)
        print(f"    {line}", flush=True)
        if line.startswith("load:"):
            start = (time.monotonic(), [cpu_ticks(p) for p in pids], loadavg())
        elif line.startswith("load ended"):
            end = (time.monotonic(), [cpu_ticks(p) for p in pids], loadavg(), [memory_kib(p) for p in pids])
        if time.monotonic() > deadline:
            proc.kill()
            raise Failed(f"quorveler-load took more than {timeout} s")
    code = proc.wait()
    if code != 0:
        raise Failed(f"quorveler-load exited {code}:\n" + "\n".join(lines[-20:]))
    if not start or not end:
        raise Failed("quorveler-load printed no load window")
    with open(summary_path) as f:
        s = json.load(f)
    wall = end[0] - start[0]
    nodes = []
    for i, n in enumerate(net.nodes):
        cpu = (end[1][i] - start[1][i]) / hz / wall * 100
        nodes.append({"name": n.name, "cpu_pct": cpu, "rss_kib": end[3][i]["VmRSS"], "hwm_kib": end[3][i]["VmHWM"]})
    return s, {"wall": wall, "loadavg_start": start[2], "loadavg_end": end[2], "nodes": nodes}


def check(net, s, tag):
    if s["accepted"] == 0:
        raise Failed(f"{tag}: no transfer was accepted: {s['refused']}")
    if s["lost"] != 0 or s["included"] != s["accepted"]:
        raise Failed(f"{tag}: {s['accepted']} accepted but {s['included']} final ({s['lost']} lost)")
    top = net.check_agree()
    log(f"{tag}: {s['accepted']} transfers accepted and final; the four nodes agree up to height {top}")


def report(tag, s, m):
    f = s["fill"]
    lat = s["to_final_ms"]
    log(f"{tag}: load average {m['loadavg_start']} at the start, {m['loadavg_end']} at the end "
        f"of the {m['wall']:.1f} s window")
    log(f"{tag}: {s['accepted']} accepted ({s['accepted'] * 1000 // max(s['load_ms'], 1)}/s), "
        f"refused {sum(s['refused'].values())}: {s['refused']}")
    log(f"{tag}: blocks {s['first_height']}..{s['last_height']}: {f['full']} of {f['blocks']} full; "
        f"tx bytes min {f['min_bytes']} mean {f['mean_bytes']} max {f['max_bytes']} of 1000000")
    log(f"{tag}: submission to final p50 {lat['p50']} ms, p90 {lat['p90']} ms, max {lat['max']} ms "
        f"({lat['count']} transfers)")
    for n in m["nodes"]:
        log(f"{tag}: {n['name']}: CPU {n['cpu_pct']:.1f}% of one core, VmRSS {n['rss_kib'] // 1024} MiB, "
            f"VmHWM {n['hwm_kib'] // 1024} MiB")
    gaps = [b["time_ms"] - a["time_ms"] for a, b in zip(s["blocks"], s["blocks"][1:])]
    if gaps:
        gaps.sort()
        log(f"{tag}: block interval (header timestamps) median {gaps[len(gaps) // 2]} ms, max {gaps[-1]} ms")


def run(args, root):
    if not args.long:
        net = Network(args.program, os.path.join(root, "ci"), validators=4, heartbeat_secs=2)
        net.start()
        net.wait_height(1, timeout=60)
        s, m = run_load(args, net, root, "ci", [
            "--accounts", 48, "--duration", 10, "--settle", 30, "--progress", 2, "--loopback-sources", 16,
            "--threads", 2], timeout=150)
        report("ci", s, m)
        if s["fill"]["full"] == 0:
            raise Failed(f"no block of the load window was full: {s['fill']}")
        check(net, s, "ci")
        return
    # Full blocks raise the base fee by an eighth a block: a minute of them
    # at 2 s blocks multiplies it by about 30, but at 250 ms by far more than
    # any account holds, so the fast chain gets 20 s, more funds and a higher
    # fee cap. The window keeps the backlog near two blocks, well inside what
    # the fee cap survives.
    # At 250 ms the generator needs more threads than cores: each waits
    # for its node's answer before the next transfer.
    for block_ms, extra in ((2000, ["--accounts", 400, "--window", 2, "--duration", 60, "--threads", 4]),
                            (250, ["--accounts", 800, "--window", 2, "--duration", 20, "--fund", 200,
                                   "--fee-multiplier", 4, "--poll-ms", 20, "--threads", 16])):
        tag = f"{block_ms} ms"
        net = Network(args.program, os.path.join(root, f"long-{block_ms}"), validators=4,
                      block_time_ms=block_ms)
        net.start()
        net.wait_height(1, timeout=90)
        s, m = run_load(args, net, root, f"{block_ms}ms", [
            *extra, "--settle", 90, "--progress", 5, "--loopback-sources", 64], timeout=600)
        report(tag, s, m)
        check(net, s, tag)
        net.stop()


if __name__ == "__main__":
    main(run, __doc__)
