"""A local network of real quorveler-node processes, for the end-to-end tests.

The network is made by `init-local` and run as one `run` process per node,
talking over TCP on loopback. Every port is chosen by the system. Every
process this module starts is stopped by its pid when the test ends, also
when it fails or is interrupted.

Only the Python standard library is used.
"""

import argparse
import json
import os
import random
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

# Every process started here, by pid, so that nothing outlives the test.
_started = {}
# Every network made here, so that a failure shows the end of each node's log.
_networks = []


def _stop_everything():
    for pid, proc in list(_started.items()):
        if proc.poll() is None:
            try:
                proc.kill()
                proc.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                pass
        _started.pop(pid, None)


def _on_signal(signum, _frame):
    _stop_everything()
    sys.exit(128 + signum)


class Failed(Exception):
    """A step of the scenario did not do what it should."""


class Background:
    """Runs `self._run()` in a daemon thread from the entry of a `with` block until its exit, which sets
    `self.stop` and waits up to `join_seconds` for the thread."""

    join_seconds = 60

    def __init__(self):
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        raise NotImplementedError

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(self.join_seconds)


def log(msg):
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", flush=True)


def free_ports(n):
    """n distinct loopback ports that nothing held a moment ago.

    They are drawn from below the system's range for bind(0) and outgoing
    connections (ip_local_port_range): on a busy machine that range soon hands
    a freed port to someone else's connection, and a node restarted on it
    would fail to bind for no fault of its own. The README's ports (26656 and
    up for peers) are left to the scenario that runs its commands beside
    these."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    pick = random.SystemRandom()  # leaves the scenarios' seeded stream alone
    socks = []
    try:
        for _ in range(200 * n):
            if len(socks) == n:
                break
            port = pick.randrange(10000, max(11000, low - 500))
            if 26656 <= port < 26656 + 16:
                continue
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                s.close()
                continue
            socks.append(s)
        while len(socks) < n:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("127.0.0.1", 0))
            socks.append(s)
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def eventually(pred, timeout, what, every=0.2):
    """Waits until pred() returns a true value and returns it; Failed after timeout seconds."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            got = pred()
            if got:
                return got
        except (OSError, ValueError) as e:
            last_error = e
        if time.monotonic() >= deadline:
            extra = f" (last error: {last_error})" if last_error else ""
            raise Failed(f"timed out after {timeout} s waiting for {what}{extra}")
        time.sleep(every)


def http_json(url, body=None, timeout=10, busy_retries=20):
    """GET (or POST with a JSON body) and the parsed JSON answer. An HTTP error status still returns its JSON,
    except 429 (the API's rate limit, which a scenario reading many blocks meets): that is tried again after
    the second the API asks for, up to busy_retries times."""
    data = None if body is None else json.dumps(body).encode()
    for attempt in range(busy_retries + 1):
        req = urllib.request.Request(url, data=data, method="GET" if body is None else "POST")
        if data is not None:
            req.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read())
        except urllib.error.HTTPError as e:
            text = e.read()
            if e.code == 429 and attempt < busy_retries:
                time.sleep(float(e.headers.get("retry-after") or 1))
                continue
            return json.loads(text or b"null")


class Node:
    """One node's folder, configuration and process."""

    def __init__(self, net, name, folder):
        self.net = net
        self.name = name
        self.dir = folder
        self.proc = None
        self.log_path = os.path.join(folder, "node.log")
        self.starts = 0

    # The node's configuration, read from and written to its node.json.
    @property
    def config_path(self):
        return os.path.join(self.dir, "node.json")

    def config(self):
        with open(self.config_path) as f:
            return json.load(f)

    def write_config(self, cfg):
        with open(self.config_path, "w") as f:
            json.dump(cfg, f, indent=2)

    @property
    def rpc(self):
        return "http://" + self.config()["rpc"]

    @property
    def p2p(self):
        return self.config()["listen"]

    @property
    def data_dir(self):
        return os.path.join(self.dir, self.config()["data_dir"])

    def start(self, env=None, wrap=None):
        """Starts the node; `wrap` is a command to run it under (["taskset", "-c", "0,1"])."""
        if self.running():
            raise Failed(f"{self.name} is already running")
        e = dict(os.environ, NO_COLOR="1")
        if env:
            e.update(env)
        self.starts += 1
        out = open(self.log_path, "a")
        out.write(f"----- start {self.starts} -----\n")
        out.flush()
        self.proc = subprocess.Popen([*(wrap or []), self.net.program, "run", "--config", "node.json"], cwd=self.dir,
                                     stdout=out, stderr=subprocess.STDOUT, env=e)
        out.close()
        _started[self.proc.pid] = self.proc
        return self

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def _reap(self):
        code = self.proc.wait()
        _started.pop(self.proc.pid, None)
        return code

    def stop(self, timeout=30):
        """SIGTERM and wait; the exit status (0 for a clean stop)."""
        if not self.running():
            return None if self.proc is None else self.proc.returncode
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self._reap()
            raise Failed(f"{self.name} did not stop within {timeout} s of SIGTERM")
        return self._reap()

    def kill(self):
        """SIGKILL, as a crash or a power cut would end it."""
        if self.running():
            self.proc.kill()
        if self.proc is not None:
            self._reap()

    def exit_code(self):
        return None if self.proc is None else self.proc.poll()

    def get(self, path, timeout=10):
        return http_json(self.rpc + path, timeout=timeout)

    def post(self, path, body, timeout=10):
        return http_json(self.rpc + path, body=body, timeout=timeout)

    def status(self):
        return self.get("/status")

    def height(self):
        return self.status()["height"]

    def log_text(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_up(self, timeout=60):
        """Until the node answers its API (start-up replays the stored blocks first)."""
        def up():
            if not self.running():
                raise Failed(f"{self.name} exited with {self.exit_code()}:\n{self.log_text()[-3000:]}")
            try:
                return self.status()
            except OSError:
                return None
        return eventually(up, timeout, f"{self.name} to answer on {self.rpc}")


class Network:
    """A network made by `init-local`, its ports replaced by ones the system chose."""

    def __init__(self, program, root, validators=4, heartbeat_secs=None, block_time_ms=None):
        self.program = os.path.abspath(program)
        self.root = root
        self.dir = os.path.join(root, "net")
        args = ["init-local", "--validators", str(validators), "--dir", self.dir]
        if heartbeat_secs is not None:
            args += ["--heartbeat-secs", str(heartbeat_secs)]
        self.cli(*args)
        self.genesis_path = os.path.join(self.dir, "genesis.json")
        self.faucet_key = os.path.join(self.dir, "faucet.key.json")
        if block_time_ms is not None:
            g = self.genesis()
            g["params"]["block_time_ms"] = block_time_ms
            with open(self.genesis_path, "w") as f:
                json.dump(g, f, indent=2)
        self.nodes = [Node(self, f"node{i}", os.path.join(self.dir, f"node{i}")) for i in range(validators)]
        ports = free_ports(2 * validators)
        p2p = [f"127.0.0.1:{p}" for p in ports[:validators]]
        api = [f"127.0.0.1:{p}" for p in ports[validators:]]
        for i, n in enumerate(self.nodes):
            cfg = n.config()
            cfg["listen"] = p2p[i]
            cfg["rpc"] = api[i]
            cfg["peers"] = [a for j, a in enumerate(p2p) if j != i]
            n.write_config(cfg)
        self.wallet = os.path.join(root, "wallet")
        os.makedirs(self.wallet, exist_ok=True)
        _networks.append(self)

    def genesis(self):
        with open(self.genesis_path) as f:
            return json.load(f)

    # ----- the command line -----

    def cli(self, *args, check=True, timeout=60):
        """Runs the program with args; its standard output. A non-zero exit is Failed with both outputs."""
        r = subprocess.run([self.program, *map(str, args)], capture_output=True, text=True, timeout=timeout,
                           env=dict(os.environ, NO_COLOR="1"))
        if check and r.returncode != 0:
            raise Failed(f"`{' '.join(map(str, args))}` exited {r.returncode}\nstdout: {r.stdout}\nstderr: {r.stderr}")
        return r.stdout if check else r

    def keygen(self, name, alg="ml-dsa-44"):
        """A new wallet key file in the wallet folder; (path, address)."""
        path = os.path.join(self.wallet, name + ".key.json")
        self.cli("keygen", "--alg", alg, "--out", path)
        return path, self.address(path)

    def address(self, key_path, *flags):
        return self.cli("address", "--key", key_path, *flags).strip().splitlines()[-1].strip()

    # ----- the processes -----

    def start(self, nodes=None):
        for n in nodes or self.nodes:
            n.start()
        for n in nodes or self.nodes:
            n.wait_up()

    def stop(self, nodes=None):
        codes = {}
        for n in nodes or self.nodes:
            codes[n.name] = n.stop()
        return codes

    def running(self):
        return [n for n in self.nodes if n.running()]

    def add_node(self, name, trusted_checkpoint=None, peers=None):
        """A node that is not a validator, joining by `init-node`; not started."""
        folder = os.path.join(self.dir, name)
        args = ["init-node", "--dir", folder, "--genesis", self.genesis_path]
        for p in peers or [n.p2p for n in self.nodes]:
            args += ["--peer", p]
        if trusted_checkpoint is not None:
            args += ["--checkpoint-height", str(trusted_checkpoint[0]), "--checkpoint-hash", trusted_checkpoint[1]]
        self.cli(*args)
        node = Node(self, name, folder)
        p2p, api = free_ports(2)
        cfg = node.config()
        cfg["listen"] = f"127.0.0.1:{p2p}"
        cfg["rpc"] = f"127.0.0.1:{api}"
        node.write_config(cfg)
        self.nodes.append(node)
        return node

    # ----- the chain -----

    def heights(self, nodes=None):
        return {n.name: n.height() for n in nodes or self.running()}

    def wait_height(self, height, nodes=None, timeout=60):
        nodes = nodes or self.running()
        eventually(lambda: all(n.height() >= height for n in nodes), timeout,
                   f"height {height} on {', '.join(n.name for n in nodes)}")

    def header(self, node, height):
        return node.get(f"/header/{height}")

    def check_agree(self, nodes=None, first=1):
        """Every final block from `first` up to the lowest head is the same on every node, and so is the
        state root at a common head. Returns the height compared up to."""
        nodes = nodes or self.running()
        # Wait until all stand at the same height to compare state roots, as the chain moves.
        def same_head():
            st = [n.status() for n in nodes]
            if len({s["height"] for s in st}) == 1 and len({s["state_root"] for s in st}) == 1 \
                    and len({s["last_block_hash"] for s in st}) == 1:
                return st[0]["height"]
            return None
        top = eventually(same_head, 60, "every node at the same head, hash and state root")
        for h in range(first, top + 1):
            # Each node keeps the precommits it collected, so only the headers and the block hash the
            # commits sign must be equal.
            seen = set()
            for n in nodes:
                got = self.header(n, h)
                seen.add(json.dumps([got["header"], got["commit"]["block_hash"]], sort_keys=True))
            if len(seen) != 1:
                raise Failed(f"the nodes disagree on block {h}")
        return top

    def wait_nonce(self, node, address, nonce, timeout=60):
        """Until the account's next nonce is at least `nonce` on `node` (its transaction is in a final block)."""
        def reached():
            a = node.get(f"/account/{address}")
            return a.get("nonce", 0) >= nonce
        eventually(reached, timeout, f"nonce {nonce} of {address}")


def main(run, description, add_args=None):
    """The entry point of a scenario script: `run(args, root)` with a fresh folder; exit 0 on success.

    Arguments: --program (the quorveler-node executable), --work (a folder for the networks; a temporary
    one by default, removed after a pass), --long (the long version), --seed (args.seed, for the
    scenario's random choices; always set and logged); `add_args(parser)` may add the script's own
    options."""
    ap = argparse.ArgumentParser(description=description)
    ap.add_argument("--program", required=True)
    ap.add_argument("--work", default=None)
    ap.add_argument("--long", action="store_true")
    ap.add_argument("--keep", action="store_true", help="keep the work folder after a pass")
    ap.add_argument("--seed", type=int, default=None,
                    help="seed of the scenario's random choices (default: a new one, logged for a rerun)")
    if add_args:
        add_args(ap)
    args = ap.parse_args()
    if args.seed is None:
        args.seed = int.from_bytes(os.urandom(4), "big")
    log(f"seed {args.seed} (rerun with --seed {args.seed})")
    signal.signal(signal.SIGTERM, _on_signal)
    signal.signal(signal.SIGINT, _on_signal)
    root = args.work or tempfile.mkdtemp(prefix="qvl-e2e-")
    os.makedirs(root, exist_ok=True)
    started = time.monotonic()
    ok = False
    try:
        run(args, root)
        ok = True
    except Failed as e:
        log(f"FAILED: {e}")
        for net in _networks:
            for n in net.nodes:
                tail = n.log_text().splitlines()[-25:]
                print(f"----- the end of {n.log_path} -----", *tail, sep="\n", flush=True)
    finally:
        _stop_everything()
    log(f"{'passed' if ok else 'failed'} in {time.monotonic() - started:.1f} s; work folder {root}")
    if ok and not args.keep and args.work is None:
        import shutil
        shutil.rmtree(root, ignore_errors=True)
    sys.exit(0 if ok else 1)
