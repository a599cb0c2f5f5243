"""Soak: four validators under a steady load for an hour, one of them killed every few minutes.

quorveler-load sends --rate transfers a second from --accounts accounts to
all four nodes for --minutes. Every --crash-every seconds one of node1..node3
(in turn) is killed with SIGKILL and started again --down seconds later;
node0 is never restarted, so that its memory shows the growth of one
process over the whole run. Every --sample seconds the script reads each
node's VmRSS and VmHWM (/proc/<pid>/status) and the machine's load average,
and writes them to soak.csv in the work folder, with soak.svg, a chart of
resident memory over time.

At the end it prints, per node, resident memory at 10 minutes and at the
end, its largest sample in minutes 10-20 and in the last 10 minutes, and
the CPU of node0, and fails when (the goal: flat after the first 10
minutes, within 10%):
- node0's largest in the last 10 minutes, or its memory at the end, is
  more than 10% above its largest in minutes 10-20, or its memory at 10
  minutes;
- any node's largest in the last 10 minutes is more than 10% above the
  largest of any node in minutes 10-20 (a restarted node climbs back to
  the others' level in the minutes after its restart, and no higher);
- a node exited by itself, halted or wrote a conflict file;
- a 5-minute span of the load had no transfer final, or the nodes disagree
  on the last blocks.

Not part of `make test`: `make soak` runs it on the release build
(SOAK_MINUTES, SOAK_RATE).
"""

import glob
import json
import os
import threading
import time

from load_test import load_program
from load_recovery_test import LoadRun
from localnet import Failed, Network, log, main


def status_kib(pid):
    got = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key in ("VmRSS", "VmHWM"):
                    got[key] = int(rest.split()[0])
    except OSError:
        pass
    return got


def cpu_ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime, stime
    except OSError:
        return None


def loadavg():
    with open("/proc/loadavg") as f:
        return [float(x) for x in f.read().split()[:3]]


class Sampler:
    """Every `every` seconds: (seconds since t0, [RSS KiB per node or None], [HWM KiB ...], load average)."""

    def __init__(self, net, t0, every, path):
        self.net = net
        self.t0 = t0
        self.every = every
        self.rows = []
        self.path = path
        self.stop_flag = threading.Event()
        self.lock = threading.Lock()  # node restarts change the pids
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        with open(self.path, "w") as f:
            f.write("seconds," + ",".join(f"{n.name}_rss_kib,{n.name}_hwm_kib" for n in self.net.nodes) +
                    ",load1,load5,load15\n")
        self.thread.start()

    def stop(self):
        self.stop_flag.set()
        self.thread.join(timeout=30)

    def _run(self):
        next_at = time.monotonic()
        while not self.stop_flag.is_set():
            with self.lock:
                got = [status_kib(n.proc.pid) if n.running() else {} for n in self.net.nodes]
                ticks = [cpu_ticks(n.proc.pid) if n.running() else None for n in self.net.nodes]
            row = (time.monotonic() - self.t0, [g.get("VmRSS") for g in got], [g.get("VmHWM") for g in got],
                   loadavg(), ticks)
            self.rows.append(row)
            with open(self.path, "a") as f:
                cells = []
                for rss, hwm in zip(row[1], row[2]):
                    cells += ["" if rss is None else str(rss), "" if hwm is None else str(hwm)]
                f.write(f"{row[0]:.1f}," + ",".join(cells) + "," + ",".join(f"{x:.2f}" for x in row[3]) + "\n")
            next_at += self.every
            self.stop_flag.wait(max(0.0, next_at - time.monotonic()))


def window_max(rows, i, lo, hi):
    vals = [r[1][i] for r in rows if lo <= r[0] < hi and r[1][i] is not None]
    return max(vals) if vals else None


def sample_at(rows, i, t):
    """The node's RSS in the sample nearest to t seconds."""
    best = None
    for r in rows:
        if r[1][i] is not None and (best is None or abs(r[0] - t) < abs(best[0] - t)):
            best = r
    return None if best is None else best[1][i]


def write_svg(path, rows, names, restarts, minutes):
    """Resident memory of every node over the run, one line each; the restarts as ticks."""
    w, h, left, bottom = 900, 420, 60, 40
    top_mib = max((v for r in rows for v in r[1] if v is not None), default=1024) / 1024 * 1.1
    span = max(minutes * 60, rows[-1][0] if rows else 1)
    colours = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd"]
    x = lambda s: left + (w - left - 20) * s / span
    y = lambda mib: h - bottom - (h - bottom - 20) * mib / top_mib
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" font-family="sans-serif" '
           f'font-size="12"><rect width="{w}" height="{h}" fill="white"/>']
    for m in range(0, int(span // 60) + 1, 10):
        out.append(f'<line x1="{x(m * 60):.1f}" y1="20" x2="{x(m * 60):.1f}" y2="{h - bottom}" stroke="#ddd"/>')
        out.append(f'<text x="{x(m * 60):.1f}" y="{h - bottom + 16}" text-anchor="middle">{m} min</text>')
    step = max(10, int(top_mib / 6 // 10 * 10))
    for mib in range(0, int(top_mib) + 1, step):
        out.append(f'<line x1="{left}" y1="{y(mib):.1f}" x2="{w - 20}" y2="{y(mib):.1f}" stroke="#eee"/>')
        out.append(f'<text x="{left - 6}" y="{y(mib) + 4:.1f}" text-anchor="end">{mib} MiB</text>')
    for i, name in enumerate(names):
        pts, runs = [], []
        for r in rows:
            if r[1][i] is None:
                if pts:
                    runs.append(pts)
                pts = []
            else:
                pts.append(f"{x(r[0]):.1f},{y(r[1][i] / 1024):.1f}")
        if pts:
            runs.append(pts)
        for p in runs:
            out.append(f'<polyline fill="none" stroke="{colours[i % 4]}" stroke-width="1.5" points="{" ".join(p)}"/>')
        out.append(f'<text x="{left + 10 + 90 * i}" y="14" fill="{colours[i % 4]}">{name}</text>')
    for t, i in restarts:
        out.append(f'<line x1="{x(t):.1f}" y1="{h - bottom}" x2="{x(t):.1f}" y2="{h - bottom - 8}" '
                   f'stroke="{colours[i % 4]}" stroke-width="2"/>')
    out.append(f'<text x="{w / 2}" y="{h - 4}" text-anchor="middle">resident memory (VmRSS) every sample; '
               f'ticks: restarts</text></svg>')
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def add_args(ap):
    ap.add_argument("--minutes", type=float, default=60)
    ap.add_argument("--rate", type=int, default=40, help="transfers a second")
    ap.add_argument("--accounts", type=int, default=64)
    ap.add_argument("--crash-every", type=float, default=180, help="seconds between kills")
    ap.add_argument("--down", type=float, default=10, help="seconds a killed node stays down")
    ap.add_argument("--sample", type=float, default=10, help="seconds between memory samples")


def run(args, root):
    net = Network(args.program, os.path.join(root, "soak"), validators=4)
    net.start()
    duration = int(args.minutes * 60)
    summary_path = os.path.join(root, "summary.json")
    cmd = [load_program(args), "--key", net.faucet_key, "--rpc", ",".join(n.rpc for n in net.nodes),
           "--summary-json", summary_path, "--accounts", args.accounts, "--rate", args.rate, "--window", 4,
           "--duration", duration, "--settle", 60, "--progress", 30, "--threads", 2,
           "--loopback-sources", 16]
    log(f"soak: {args.minutes:g} min at {args.rate} transfers/s, a kill every {args.crash_every:g} s "
        f"({args.down:g} s down); load average {loadavg()}")
    load = LoadRun([str(c) for c in cmd])
    load.wait_line("load:", timeout=300)
    t0 = time.monotonic()
    sampler = Sampler(net, t0, args.sample, os.path.join(root, "soak.csv"))
    sampler.start()
    restarts = []
    try:
        victim = 1
        next_kill = args.crash_every
        while time.monotonic() - t0 < duration:
            time.sleep(1)
            for n in net.nodes:
                if not n.running():
                    raise Failed(f"{n.name} exited with {n.exit_code()}:\n{n.log_text()[-3000:]}")
            if time.monotonic() - t0 >= next_kill and time.monotonic() - t0 < duration - args.down - 30:
                node = net.nodes[victim]
                with sampler.lock:
                    node.kill()
                time.sleep(args.down)
                with sampler.lock:
                    node.start()
                node.wait_up(timeout=120)
                restarts.append((time.monotonic() - t0, victim))
                log(f"{node.name} killed and started again ({len(restarts)} restarts); load average {loadavg()}")
                victim = victim % (len(net.nodes) - 1) + 1
                next_kill += args.crash_every
        load.finish(timeout=600)
    finally:
        sampler.stop()
    rows = sampler.rows
    names = [n.name for n in net.nodes]
    write_svg(os.path.join(root, "soak.svg"), rows, names, restarts, args.minutes)

    with open(summary_path) as f:
        s = json.load(f)
    for n in net.nodes:
        text = n.log_text()
        if "HALTED:" in text or glob.glob(os.path.join(n.data_dir, "CONFLICT-height-*.json")):
            raise Failed(f"{n.name} halted or wrote a conflict file")
    top = net.check_agree(first=max(1, net.nodes[0].height() - 50))

    # Transfers final per 5 minutes, from the progress lines of the load (one every 30 s: "t=Ns ...
    # included N ...").
    included = [int(line.split()[line.split().index("included") + 1]) for _, line in load.lines
                if line.startswith("t=")]
    spans = [included[j + 10] - included[j] for j in range(0, len(included) - 10, 10)]

    loads = [r[3][0] for r in rows]
    log(f"soak: {s['accepted']} accepted, {s['included']} final, {s['lost']} lost, {s['given_up']} lost and "
        f"sent again, refused {sum(s['refused'].values())}; {len(restarts)} restarts; the four nodes agree up to "
        f"height {top}")
    log(f"soak: transfers final per 5 minutes: {spans}")
    log(f"soak: machine load average (1 min) over the run: min {min(loads):.2f}, median "
        f"{sorted(loads)[len(loads) // 2]:.2f}, max {max(loads):.2f} ({os.cpu_count()} CPUs)")
    # Minutes 10-20 against the last 10; a shorter run takes thirds. A
    # restarted node climbs back to the others' level in the minutes after
    # its restart, so it is held to the level of every node in minutes
    # 10-20, the never restarted one also to its own.
    end = rows[-1][0]
    part = min(600.0, end / 3)
    bad = []
    level = max(window_max(rows, i, part, 2 * part) or 0 for i in range(len(names)))
    for i, name in enumerate(names):
        at10 = sample_at(rows, i, part)
        at_end = sample_at(rows, i, end)
        early = window_max(rows, i, part, 2 * part)
        late = window_max(rows, i, end - part, end + 1)
        hwm = max((r[2][i] for r in rows if r[2][i] is not None), default=0)
        kills = sum(1 for _, v in restarts if v == i)
        cpu = ""
        if kills == 0 and rows[0][4][i] is not None and rows[-1][4][i] is not None:
            share = (rows[-1][4][i] - rows[0][4][i]) / os.sysconf("SC_CLK_TCK") / (end - rows[0][0]) * 100
            cpu = f"; CPU {share:.1f}% of one core"
        log(f"soak: {name}: RSS {at10 / 1024:.1f} MiB at {part / 60:.0f} min, {at_end / 1024:.1f} MiB at "
            f"{end / 60:.0f} min; largest {early / 1024:.1f} MiB in minutes {part / 60:.0f}-{2 * part / 60:.0f}, "
            f"{late / 1024:.1f} MiB in the last {part / 60:.0f} ({late / early:.3f}x); VmHWM {hwm / 1024:.1f} MiB; "
            f"{kills} restarts{cpu}")
        if late > level * 1.10:
            bad.append(f"{name} reached {late / 1024:.1f} MiB in the last {part / 60:.0f} minutes, over 1.1 times "
                       f"the {level / 1024:.1f} MiB of any node in minutes {part / 60:.0f}-{2 * part / 60:.0f}")
        if kills == 0 and (late > early * 1.10 or at_end > at10 * 1.10):
            bad.append(f"{name} (never restarted) grew: {late / early:.3f}x in its largest, "
                       f"{at_end / at10:.3f}x from {part / 60:.0f} min to the end")
    if any(sp == 0 for sp in spans):
        bad.append(f"a 5-minute span had no transfer final: {spans}")
    if bad:
        raise Failed("; ".join(bad))


if __name__ == "__main__":
    main(run, __doc__, add_args)
