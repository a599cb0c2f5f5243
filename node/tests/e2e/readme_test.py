"""The README's quick start, run as a newcomer pastes it.

The commands are read from README.md itself, never copied: the first block
of the "Quick start" section (`make run`) runs in the repository's root,
with a fresh RUN_DIR; once it prints what the README says it prints when
ready, the second block's lines run one after another in one shell, in a
scratch folder whose `build` is the repository's, so that its key files do
not land in the repository (which would ignore them: each file a line
writes must be one that .gitignore covers). Every command must succeed, and print the lines
the README shows under it (`#` lines; `...` stands for any text) in that
order. Then Ctrl-C (SIGINT to the process group, as a terminal sends it)
must stop the chain. The third block (`make run VALIDATORS=4`) must start
four nodes, print where each API listens, make a block that all four agree
on, and stop all four on Ctrl-C.

Before that, the names the README gives are checked against what they
name: every `make` target it mentions exists and `make help` lists it
(`make` alone prints the same list), and every configure preset of
CMakePresets.json is listed.

The README's commands use the default ports (API 8545 and up, peers 26656
and up: the wallet commands' default `--rpc` cannot be told another), so
the test runs in a network namespace of its own where it can (`unshare`),
with a loopback that nothing else on the machine shares; elsewhere it needs
those ports free and says so when they are not.
"""

import fcntl
import json
import os
import re
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time

from localnet import Failed, eventually, http_json, log, main

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
IN_NETNS = "QVL_README_TEST_NETNS"
PORTS = [8545 + i for i in range(4)] + [26656 + i for i in range(4)]


# ---- the README

def quick_start(readme_text):
    """The quick start's code blocks (lists of lines) and its prose."""
    m = re.search(r"^## Quick start.*?$(.*?)(?=^## )", readme_text, re.S | re.M)
    if not m:
        raise Failed("README.md has no '## Quick start' section")
    blocks, prose, current = [], [], None
    for line in m.group(1).splitlines():
        if line.startswith("    "):
            if current is None:
                current = []
                blocks.append(current)
            current.append(line[4:])
        else:
            if line.strip():
                current = None
                prose.append(line)
    return blocks, " ".join(prose)


def steps_of(block):
    """(command, expected lines) for each command of a block: the `#` lines under a command are what it
    prints."""
    steps = []
    for line in block:
        if line.startswith("#"):
            if not steps:
                raise Failed(f"the README shows output before any command: {line!r}")
            steps[-1][1].append(line[2:] if line.startswith("# ") else line[1:])
        else:
            steps.append((line, []))
    return steps


def pattern(expected):
    return re.compile(".*".join(re.escape(part) for part in expected.split("...")))


def check_output(command, expected, output):
    """Each expected line matches a whole output line, in order."""
    lines = [l.rstrip() for l in output.splitlines()]
    at = 0
    for e in expected:
        p = pattern(e)
        while at < len(lines) and not p.fullmatch(lines[at]):
            at += 1
        if at == len(lines):
            raise Failed(f"`{command}` printed no line like {e!r} (in order); it printed:\n{output}")
        at += 1


def make_targets(readme_text):
    """The targets of every `make ...` the README shows: in inline code and in code blocks."""
    code = re.findall(r"`([^`\n]+)`", readme_text)
    code += [line[4:] for line in readme_text.splitlines() if line.startswith("    ")]
    targets = set()
    for c in code:
        targets.update(re.findall(r"(?:^|[\s;(])make ([a-z][a-z0-9-]*)", c))
    return sorted(targets)


def check_names(readme_text):
    """Every make target the README names exists and is listed by `make help`, `make` alone prints that
    list, and every configure preset is named."""
    env = make_env(os.path.join(ROOT, "localnet"))
    listed = subprocess.run(["make", "-s", "help"], cwd=ROOT, env=env, capture_output=True, text=True)
    if listed.returncode != 0:
        raise Failed(f"`make help` failed:\n{listed.stderr}")
    alone = subprocess.run(["make", "-s"], cwd=ROOT, env=env, capture_output=True, text=True)
    if alone.stdout != listed.stdout:
        raise Failed(f"`make` alone does not print the targets; it printed:\n{alone.stdout}{alone.stderr}")
    in_help = set(re.findall(r"^  ([a-z][a-z0-9-]*) ", listed.stdout, re.M))
    targets = make_targets(readme_text)
    if len(targets) < 10:
        raise Failed(f"found too few make targets in the README to check: {targets}")
    for t in targets:
        # -q runs nothing: status 2 with "No rule to make target" for a name that is none.
        q = subprocess.run(["make", "-q", t], cwd=ROOT, env=env, capture_output=True, text=True)
        if "No rule to make target" in q.stderr:
            raise Failed(f"the README names `make {t}`, and the Makefile has no target {t}")
        if t not in in_help:
            raise Failed(f"the README names `make {t}`, and `make help` does not list it")
    with open(os.path.join(ROOT, "CMakePresets.json")) as f:
        presets = [p["name"] for p in json.load(f)["configurePresets"] if not p.get("hidden")]
    unnamed = [p for p in presets if f"`{p}`" not in readme_text]
    if unnamed:
        raise Failed(f"the README does not list the presets {unnamed}")
    log(f"the README's {len(targets)} make targets exist and `make help` lists them; it lists all "
        f"{len(presets)} presets")


# ---- processes

def make_env(run_dir):
    env = dict(os.environ, RUN_DIR=run_dir, NO_COLOR="1")
    # The commands run as typed in a terminal, not as part of the make that runs the tests.
    for name in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES"):
        env.pop(name, None)
    return env


class Session:
    """A command of the README run like a terminal's foreground job: a process group of its own, its
    output collected into a file."""

    def __init__(self, command, cwd, env, out_path):
        self.command = command
        self.out_path = out_path
        self.out = open(out_path, "wb")
        self.proc = subprocess.Popen(["bash", "-c", command], cwd=cwd, env=env, stdout=self.out,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     start_new_session=True)

    def text(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode(errors="replace")

    def ctrl_c(self):
        try:
            os.killpg(self.proc.pid, signal.SIGINT)
        except ProcessLookupError:
            pass

    def wait(self, timeout):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failed(f"`{self.command}` did not end within {timeout} s of Ctrl-C:\n{self.text()[-3000:]}")

    def kill(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait(timeout=10)
        self.out.close()


def nodes_of(work):
    """Pids of the node processes whose configuration lies in `work`: the ones this test started,
    found also after their launcher has gone."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if b"run" in argv and any(a.startswith(work.encode()) for a in argv):
            pids.append(int(entry))
    return pids


def kill_nodes(work):
    for pid in nodes_of(work):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def port_open(port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


# ---- a loopback of its own

def loopback_up():
    """Brings up `lo` in a fresh network namespace (SIOCGIFFLAGS / SIOCSIFFLAGS)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        req = struct.pack("16sH14s", b"lo", 0, b"\0" * 14)
        flags = struct.unpack("16sH14s", fcntl.ioctl(s, 0x8913, req))[1]
        fcntl.ioctl(s, 0x8914, struct.pack("16sH14s", b"lo", flags | 1, b"\0" * 14))


def reexec_in_netns():
    """Runs this script again in a network namespace of its own, when `unshare` can make one; returns its
    exit status, or None when no namespace could be made."""
    unshare = shutil.which("unshare")
    if not unshare or os.environ.get(IN_NETNS):
        return None
    for flags in (["--net"], ["--user", "--map-root-user", "--net"]):
        if subprocess.run([unshare, *flags, "true"], capture_output=True).returncode != 0:
            continue
        env = dict(os.environ, **{IN_NETNS: "1"})
        return subprocess.run([unshare, *flags, sys.executable, *sys.argv], env=env).returncode
    return None


# ---- the scenario

def run(args, work):
    if os.environ.get(IN_NETNS):
        loopback_up()
        log("in a network namespace of its own: the README's ports are this test's alone")
    else:
        taken = [p for p in PORTS if port_open(p)]
        if taken:
            raise Failed(f"ports {taken} are in use and no network namespace could be made: the README's "
                         "commands need 8545-8548 and 26656-26659 free")
        log("no network namespace could be made: running on the machine's own loopback")

    with open(os.path.join(ROOT, "README.md")) as f:
        readme_text = f.read()
    check_names(readme_text)
    blocks, prose = quick_start(readme_text)
    if len(blocks) < 3 or blocks[0] != ["make run"] or blocks[2] != ["make run VALIDATORS=4"]:
        raise Failed(f"the quick start's blocks are not `make run`, the wallet lines, `make run VALIDATORS=4`: "
                     f"{blocks}")
    ready = re.search(r"ready when it prints `([^`]+)`", prose)
    idle = re.search(r'\("(no transactions; the next empty block at) \.\.\."\)', prose)
    if not ready or not idle:
        raise Failed("the quick start no longer says what `make run` prints when ready and when idle")

    sessions = []
    try:
        chain_one(blocks, ready.group(1), idle.group(1), work, sessions)
        chain_four(blocks, work, sessions)
    finally:
        for s in sessions:
            s.kill()
        kill_nodes(work)


def chain_one(blocks, ready, idle, work, sessions):
    run_dir = os.path.join(work, "localnet")
    started = time.monotonic()
    node = Session(blocks[0][0], ROOT, make_env(run_dir), os.path.join(work, "make-run.log"))
    sessions.append(node)
    eventually(lambda: ready in node.text() or node.proc.poll() is not None, 600, f"`make run` to print {ready!r}")
    if ready not in node.text():
        raise Failed(f"`make run` ended before it was ready:\n{node.text()[-3000:]}")
    log(f"`make run` ready in {time.monotonic() - started:.1f} s")

    # The second terminal: the lines in one shell, a marker with its status after each command; the
    # first command that fails ends the shell (a person would stop there too, and an `until` after it
    # would wait for ever).
    scratch = os.path.join(work, "terminal2")
    os.makedirs(scratch)
    os.symlink(os.path.join(ROOT, "build"), os.path.join(scratch, "build"))
    steps = steps_of(blocks[1])
    # The key files a person makes in the repository's folder stay out of git.
    for command, _ in steps:
        for out in re.findall(r"--out (\S+)", command):
            if subprocess.run(["git", "check-ignore", "-q", out], cwd=ROOT).returncode != 0:
                raise Failed(f"`{command}` writes {out}, which .gitignore does not cover")
    script = ["exec 2>&1"]
    for i, (command, _) in enumerate(steps):
        script += [command, f"qvl_s=$?; printf '\\n@@qvl-step {i} %d@@\\n' $qvl_s; [ $qvl_s = 0 ] || exit $qvl_s"]
    t0 = time.monotonic()
    try:
        shell = subprocess.run(["bash", "-c", "\n".join(script)], cwd=scratch, env=make_env(run_dir),
                               stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=120)
        out = shell.stdout.decode(errors="replace")
    except subprocess.TimeoutExpired as e:
        out = (e.stdout or b"").decode(errors="replace")
        raise Failed(f"the second terminal's lines did not end within 120 s; they printed:\n{out}")
    # [output, step, status, output, step, status, ..., the rest]: the output before a marker is its step's.
    pieces = re.split(r"\n?@@qvl-step (\d+) (\d+)@@\n", out)
    printed = {int(pieces[j + 1]): (int(pieces[j + 2]), pieces[j]) for j in range(0, len(pieces) - 1, 3)}
    for i, (command, expected) in enumerate(steps):
        if i not in printed:
            raise Failed(f"`{command}` never finished; the lines printed:\n{out}")
        status, text = printed[i]
        if status != 0:
            raise Failed(f"`{command}` failed with status {status}:\n{text}")
        check_output(command, expected, text)
    log(f"the second terminal's {len(steps)} commands ran as the README shows in {time.monotonic() - t0:.1f} s")

    if idle not in node.text():
        raise Failed(f"`make run` never said {idle!r}:\n{node.text()[-3000:]}")
    node.ctrl_c()
    node.wait(40)
    if "stopping the node (SIGINT)" not in node.text():
        raise Failed(f"the node did not stop cleanly on Ctrl-C:\n{node.text()[-3000:]}")
    if port_open(8545) or nodes_of(work):
        raise Failed("the node is still running after Ctrl-C")
    log("Ctrl-C stopped the chain")


def chain_four(blocks, work, sessions):
    run_dir = os.path.join(work, "localnet-4")
    four = Session(blocks[2][0], ROOT, make_env(run_dir), os.path.join(work, "make-run-4.log"))
    sessions.append(four)
    apis = [f"  node{i}: API at http://127.0.0.1:{8545 + i}" for i in range(4)]
    up = [re.compile(rf"^node{i} \| .* INFO HTTP API on http://127\.0\.0\.1:{8545 + i}$", re.M) for i in range(4)]
    eventually(lambda: all(p.search(four.text()) for p in up) or four.proc.poll() is not None, 300,
               "four nodes serving their APIs")
    text = four.text()
    for line in apis:
        if line not in text.splitlines():
            raise Failed(f"`make run VALIDATORS=4` did not print {line!r}:\n{text[-3000:]}")
    if not all(p.search(text) for p in up):
        raise Failed(f"`make run VALIDATORS=4` ended before its four nodes served:\n{text[-3000:]}")
    # A transaction makes the next block at once: all four must agree on it. The key is the first the
    # quick start made.
    first_key = next(m.group(1) for line in blocks[1] if (m := re.search(r"keygen --out (\S+)", line)))
    alice = subprocess.run([os.path.join(ROOT, "build/dev/node/src/main/quorveler-node"), "address", "--key",
                            os.path.join(work, "terminal2", first_key), "--hex"],
                           capture_output=True, text=True, check=True).stdout.split()[0]
    answer = http_json(f"http://127.0.0.1:8545/faucet/{alice}", body={})
    if "tx_hash" not in answer:
        raise Failed(f"node0's faucet refused: {answer}")

    def agreed():
        heads = [http_json(f"http://127.0.0.1:{8545 + i}/status") for i in range(4)]
        return heads[0]["height"] >= 1 and len({(h["height"], h["last_block_hash"]) for h in heads}) == 1
    eventually(agreed, 60, "the four nodes to agree on a block")
    log("four nodes made a block together")

    four.ctrl_c()
    four.wait(60)
    text = four.text()
    for i in range(4):
        if not re.search(rf"^node{i} \| .* INFO stopping the node \(SIGINT\)$", text, re.M):
            raise Failed(f"node{i} did not stop cleanly on Ctrl-C:\n{text[-3000:]}")
    if nodes_of(work) or any(port_open(8545 + i) for i in range(4)):
        raise Failed("a node is still running after Ctrl-C")
    log("Ctrl-C stopped all four")


if __name__ == "__main__":
    status = reexec_in_netns()
    if status is not None:
        sys.exit(status)
    main(run, __doc__)
