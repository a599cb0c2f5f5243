#!/usr/bin/env python3
"""The desktop app as its users run it, in its real window, on a real network.

A 4-validator local network of real quorveler-node processes is made here
(node/tests/e2e/localnet.py), with a network profile naming it (its seed
peers, node0's faucet, node1 as the reference API). The app runs on that
profile under an Xvfb of its own, starts a node of its own that syncs from
the validators, and a user acts in its window:

  first_day  creates a wallet, gets coins from the faucet, registers a name
             for a second wallet and pays it by @name; guardians and a vault,
             the light client's badge, the explorer; a screenshot a step
  crashes    the app's node killed with SIGKILL at random moments (the
             supervisor restarts it, the wallet still signs); the app itself
             killed while its node runs and started again (the leftover node
             stopped through node.pid, one node, the same wallet); the data
             directory's files cut at their last write, as a power cut leaves
             them: the app starts, or says what is wrong and how to repair it
  bad_input  a corrupt settings.json, profile and validator.lock
  hostile    the app's node behind a loopback proxy that alters its answers
             (HTML in texts, a wrong genesis hash): no script runs in the
             window and nothing is signed
  two_dirs   two data directories of one user side by side: only one of them
             runs the validator key
  earn       a new user's become_validator through the window's bridge, its
             dialog confirmed: the faucet, the bond, the node restarted with
             the key, and blocks signed by it after the next epoch (30 s)

--long: ten node kills instead of three, more power cuts.
--shots DIR: the screenshots are copied there (docs/screenshots/ keeps them).
"""

import json
import os
import random
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../../node/tests/e2e"))
sys.path.insert(0, os.path.join(HERE, "../app_window"))

import figures  # noqa: E402  (the window tests' /proc readers)
import localnet as ln  # noqa: E402
from app import App, Display, alive, nodes_on, stop_leftover  # noqa: E402

PASSWORD = "correct horse battery staple"

VISIBLE = "!document.getElementById('{}').classList.contains('hidden')"


def genesis_hash(net):
    return net.cli("genesis-hash", "--genesis", net.genesis_path).split()[0]


def write_profile(net, path, **over):
    g = net.genesis()
    profile = {
        "profile_version": 1,
        "name": "Users' local network",
        "chain_id": g["chain_id"],
        "genesis_hash": genesis_hash(net),
        "seed_peers": [n.p2p for n in net.nodes],
        "faucet_api": net.nodes[0].rpc,
        "reference_api": net.nodes[1].rpc,
        "genesis": g,
    }
    profile.update(over)
    with open(path, "w") as f:
        json.dump(profile, f, indent=2)
    return path


class World:
    """The network, the display and where each app's files go."""

    def __init__(self, args, root):
        args.program = os.path.abspath(args.program)
        args.driver = os.path.abspath(args.driver)
        self.args = args
        self.root = root
        self.rng = random.Random(args.seed)
        self.shots = os.path.join(root, "shots")
        os.makedirs(self.shots, exist_ok=True)
        self.net = ln.Network(args.program, root, validators=4, heartbeat_secs=3)
        # Epochs of 30 s, so that a validator who joins by Earn signs within the run.
        g = self.net.genesis()
        g["params"]["epoch_ms"] = 30_000
        with open(self.net.genesis_path, "w") as f:
            json.dump(g, f, indent=2)
        self.net.start()
        self.profile = write_profile(self.net, os.path.join(root, "profile.json"))
        self.display = Display()
        self.runs = 0
        self.findings = []

    def env(self, name, checkpoint=False, **over):
        base = os.path.join(self.root, name)
        env = {
            "QUORVELER_DATA_DIR": os.path.join(base, "app"),
            "QUORVELER_PROFILE": self.profile_for(name, checkpoint),
            "QUORVELER_NODE_BIN": self.args.program,
            "QUORVELER_MACHINE_DIR": os.path.join(self.root, "machine"),
            "HOME": os.path.join(base, "home"),
            "XDG_CONFIG_HOME": os.path.join(base, "home/.config"),
            "XDG_DATA_HOME": os.path.join(base, "home/.local/share"),
        }
        env.update(over)
        return env

    def profile_for(self, name, checkpoint=False):
        """A copy of the profile with default ports the system gave, so that no two apps race for 9555.
        With `checkpoint`, the validators' newest snapshot (their /checkpoints) as its trusted checkpoint: a
        new node refuses to follow a chain from a block older than the unbonding period (30 minutes in
        init-local's genesis), and starts from a checkpoint with the snapshot at its height, so a network
        older than that is joined from its newest snapshot, as a real network's profile ships one. A
        network without a snapshot yet (under 500 blocks) is young enough to be followed from genesis."""
        p2p, rpc = ln.free_ports(2)
        over = {"default_p2p_port": p2p, "default_rpc_port": rpc}
        if checkpoint:
            listed = self.net.nodes[1].get("/checkpoints").get("checkpoints") or []
            if listed:
                newest = max(listed, key=lambda c: c["height"])
                over["trusted_checkpoint"] = {"height": newest["height"], "hash": newest["hash"]}
        return write_profile(self.net, os.path.join(self.root, name + "-profile.json"), **over)

    def app(self, env, ready=True):
        self.runs += 1
        log = os.path.join(self.root, f"app-{self.runs}.log")
        a = App(self.args.driver, self.display, env, log)
        if ready:
            a.wait_ready()
        return a

    def shot(self, app, name):
        return app.shot(os.path.join(self.shots, name + ".png"))


# ----- what the user does in the window


def page_ready(app):
    app.until("document.readyState === 'complete' && location.pathname === '/wallet.html'", 30, "the wallet page")
    app.until("['setup', 'locked', 'dash'].some((id) => !document.getElementById(id).classList.contains('hidden'))",
              60, "the wallet to load its module")


def point_page_at_node(w, app):
    """The overlay's start writes the app's node base into the page's storage once per run of the app,
    so that the wallet asks the app's node and not http://127.0.0.1:8545. The run only checks that it
    did: a page left on another base is the overlay failing to start, and fails the run."""
    def pointed():
        return app.js("""
const api = window.__QUORVELER_DESKTOP__ && window.__QUORVELER_DESKTOP__.api;
return { api: api || null, stored: localStorage.getItem('quorvel.api'), bar: !!document.getElementById('qvd-bar') };""")
    last = {}

    def done():
        last["seen"] = seen = pointed()
        return seen if seen["api"] and seen["stored"] == seen["api"] and seen["bar"] else None
    try:
        ln.eventually(done, 10, "the overlay pointing the wallet at the app's node")
    except ln.Failed as e:
        raise ln.Failed(f"{e}: {json.dumps(last.get('seen'))}")


def node_running(app, timeout=60):
    last = {}

    def running():
        last["status"] = s = app.status()
        # Running and answering: a node just restarted is "running" before its API listens.
        return s if s["status"]["phase"] == "running" and s["status"]["api_ok"] else None
    try:
        return ln.eventually(running, timeout, "the app's node running")
    except ln.Failed as e:
        raise ln.Failed(f"{e}; desktop_status: {json.dumps(last.get('status'))}")


def synced(app, net, timeout=90):
    """Until the page shows the app's node near the validators' head (its connection line says so)."""
    def near():
        st = app.js("return await (await fetch(window.__QUORVELER_DESKTOP__.api + '/status')).json();")
        top = net.nodes[1].height()
        return st if st["height"] + 2 >= top and top > 0 else None
    return ln.eventually(near, timeout, "the app's node synced to the network")


def create_wallet(app):
    app.js(f"""
document.getElementById('pw1').value = {json.dumps(PASSWORD)};
document.getElementById('pw2').value = {json.dumps(PASSWORD)};
document.getElementById('create').click();""")
    app.until(VISIBLE.format("dash") + " && document.getElementById('addr').textContent.length > 10", 60,
              "the new wallet's dashboard")
    return app.js("return JSON.parse(localStorage.getItem('quorvel.wallet.v1')).address;")


def unlock(app):
    app.until(VISIBLE.format("locked"), 30, "the unlock panel")
    app.js(f"document.getElementById('pw').value = {json.dumps(PASSWORD)}; document.getElementById('unlock').click();")
    app.until(VISIBLE.format("dash"), 60, "the dashboard after unlocking")


def coins(node, address):
    return float(str(node.get(f"/account/{address}").get("balance") or 0).replace(",", ""))


def balance(app):
    return app.js("return document.getElementById('bal').textContent;")


def message(app):
    return app.js("return document.getElementById('msg').textContent;")


def wait_balance(app, pred, timeout, what):
    def got():
        text = balance(app).replace(",", "").strip()
        try:
            value = float(text)
        except ValueError:
            return None
        return value if pred(value) else None
    return ln.eventually(got, timeout, what, every=0.5)


def faucet(app):
    app.js("document.getElementById('msg').textContent = ''; document.getElementById('faucet').click();")
    return ln.eventually(lambda: message(app), 20, "the faucet's answer")


def send(app, to, amount):
    """Send sheet: to, amount, Review, Confirm. Returns the review's rows."""
    app.js("""
if (document.getElementById('sheet-send').classList.contains('hidden')) {
  [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Send').click();
}""")
    app.js(f"""
document.getElementById('to').value = {json.dumps(to)};
document.getElementById('amt').value = {json.dumps(amount)};
document.getElementById('msg').textContent = '';
document.getElementById('review').click();""")
    app.until(VISIBLE.format("confirm") + " || document.getElementById('msg').textContent", 30, "the review")
    rows = app.js("return [...document.querySelectorAll('#confirm-list dd')].map((d) => d.textContent);")
    return rows


def confirm_send(app):
    app.js("document.getElementById('msg').textContent = ''; document.getElementById('send-go').click();")
    return ln.eventually(lambda: message(app), 30, "the payment's answer")


# ----- the scenarios


def first_day(w):
    env = w.env("alice")
    launched = time.monotonic()
    app = w.app(env)
    ln.log(f"launch to window: {1000 * (app.ready_at - launched):.0f} ms")
    page_ready(app)
    node_running(app)
    point_page_at_node(w, app)
    w.shot(app, "01-first-start")
    st = synced(app, w.net)
    ln.log(f"the app's node is at height {st['height']} (network at {w.net.nodes[1].height()})")
    addr = create_wallet(app)
    ln.log(f"wallet {addr}")
    time.sleep(0.3)
    w.shot(app, "02-wallet-created")
    # The backup sheet a new wallet opens is closed as a user would.
    app.js("for (const s of document.querySelectorAll('.sheet')) s.classList.add('hidden');")
    said = faucet(app)
    ln.log(f"the window's Get test coins: {said}")
    if not said.startswith("Test coins on the way"):
        # The app asks the profile's faucet (node0): its own node has none.
        raise ln.Failed(f"Get test coins in the window: {said!r}")
    wait_balance(app, lambda v: v > 0, 60, "the faucet's coins in the balance")
    w.shot(app, "03-faucet-coins")

    # A second wallet, from the command line, with a name of its own.
    bob_key, bob = w.net.keygen("bob")
    ln.http_json(w.net.nodes[0].rpc + "/faucet/" + bob, body={})
    ln.eventually(lambda: coins(w.net.nodes[0], bob) > 0, 60, "bob's faucet coins")
    w.net.cli("name-register", "--key", bob_key, "--name", "bobby", "--rpc", w.net.nodes[0].rpc)
    ln.eventually(lambda: w.net.nodes[0].get("/name/bobby").get("address"), 60, "@bobby registered")
    before = w.net.nodes[0].get(f"/account/{bob}")
    rows = send(app, "@bobby", "12.5")
    ln.log(f"review: {rows}")
    if not rows or not any("@bobby" in r for r in rows):
        raise ln.Failed(f"the review does not show @bobby: {rows} / {message(app)}")
    w.shot(app, "04-send-review")
    said = confirm_send(app)
    ln.log(f"send: {said}")
    ln.eventually(lambda: w.net.nodes[2].get(f"/account/{bob}")["balance"] != before["balance"], 60,
                  "bob's balance to change")
    ln.log(f"bob: {before['balance']} -> {w.net.nodes[2].get(f'/account/{bob}')['balance']}")
    time.sleep(3)
    w.shot(app, "05-sent-by-name")
    return app, env, addr, bob


def protect_and_look(w, app, addr, bob):
    """Guardians and a vault set in the window; the light client's badge; the explorer page."""
    app.js("""
window.confirm = () => true;
if (document.getElementById('sheet-protect').classList.contains('hidden')) {
  [...document.querySelectorAll('#dash button')].find((b) => b.textContent.trim() === 'Protect').click();
}""")
    app.until(VISIBLE.format("sheet-protect") + " && document.getElementById('pr-guardians')", 20, "the protect sheet")
    app.js(f"""
document.getElementById('pr-guardians').value = {json.dumps(bob)};
const t = document.getElementById('pr-threshold'); if (t) t.value = '1';
document.getElementById('pr-limit').value = '100';
document.getElementById('msg').textContent = '';
document.getElementById('pr-save').click();""")
    said = ln.eventually(lambda: message(app), 30, "the protection's answer")
    ln.log(f"protect: {said}")
    w.shot(app, "13-protect")
    safety = ln.eventually(lambda: w.net.nodes[3].get(f"/account/{addr}").get("safety"), 60,
                           "the account's safety settings on the chain")
    ln.log(f"safety on the chain: guardians {safety.get('guardians')}, vault limit {safety.get('vault_limit')}")
    app.js("for (const s of document.querySelectorAll('.sheet')) s.classList.add('hidden');")
    badge = ln.eventually(lambda: "verified" in app.js("return document.getElementById('verified').textContent;")
                          and app.js("return document.getElementById('verified').textContent;"), 30,
                          "the light client's badge")
    ln.log(f"light client: {badge!r}")
    w.shot(app, "14-light-client")
    app.js("location.href = 'explorer.html';")
    app.until("document.readyState === 'complete' && location.pathname === '/explorer.html'", 30, "the explorer")
    time.sleep(2)
    w.shot(app, "15-explorer")
    shown = app.js("return document.body.innerText.slice(0, 300);")
    ln.log(f"explorer: {shown[:160]!r}")
    app.js("location.href = 'wallet.html';")
    page_ready(app)
    unlock(app)


def wallet_works(w, app, bob, what):
    """A payment signed in the window reaches bob."""
    before = coins(w.net.nodes[2], bob)
    # A node the supervisor has just started may not answer for a moment: Review again, as a user would.
    rows = ln.eventually(lambda: send(app, "@bobby", "1"), 30, f"{what}: the payment's review")
    said = confirm_send(app)
    if not said.startswith("Payment submitted"):
        raise ln.Failed(f"{what}: the payment was refused: {said}")
    ln.eventually(lambda: coins(w.net.nodes[2], bob) > before, 60, f"{what}: bob's coins")


def node_kills(w, app, bob, count):
    """The app's node SIGKILLed at random moments; the supervisor starts a new one each time."""
    for i in range(count):
        time.sleep(w.rng.uniform(0.2, 3.0))
        pid = app.state()["node_pid"]
        if not pid:
            raise ln.Failed(f"kill {i + 1}: the app runs no node")
        os.kill(pid, signal.SIGKILL)
        def restarted():
            now = app.state()["node_pid"]
            return now if now and now != pid and alive(now) else None
        # The back-off doubles from 2 s after each exit (up to 60 s).
        new = ln.eventually(restarted, 2 ** min(i + 1, 6) + 30, f"kill {i + 1}: a new node")
        node_running(app)
        ln.log(f"kill {i + 1}/{count}: node {pid} killed, {new} started")
    st = app.status()["status"]
    if st["restarts"] < count:
        raise ln.Failed(f"the status counts {st['restarts']} restarts after {count} kills")
    ln.log(f"last exit as the app shows it: {st['last_exit']!r}")
    wallet_works(w, app, bob, "after the node kills")
    w.shot(app, "06-after-node-kills")


def app_kill(w, app, env, addr):
    """The app SIGKILLed while its node runs, then started again."""
    node = app.state()["node_pid"]
    app.kill()
    if not alive(node):
        raise ln.Failed("the node ended with the app; the scenario needs it left behind")
    with open(os.path.join(env["QUORVELER_DATA_DIR"], "node.pid")) as f:
        recorded = int(f.read().strip())
    if recorded != node:
        raise ln.Failed(f"node.pid holds {recorded}, the node is {node}")
    again = w.app(env)
    page_ready(again)
    if alive(node):
        raise ln.Failed(f"the leftover node {node} still runs after the app started again")
    node_running(again)
    running = nodes_on(env["QUORVELER_DATA_DIR"])
    if running != [again.state()["node_pid"]]:
        raise ln.Failed(f"nodes on the data directory: {running}, the app's: {again.state()['node_pid']}")
    stored = again.js("return JSON.parse(localStorage.getItem('quorvel.wallet.v1')).address;")
    if stored != addr:
        raise ln.Failed(f"the wallet after the crash is {stored}, not {addr}")
    point_page_at_node(w, again)
    unlock(again)
    w.shot(again, "07-after-app-kill")
    ln.log(f"app killed: its node {node} stopped at the next start through node.pid; one node runs")
    return again


def files_under(folder):
    out = []
    for d, _, names in os.walk(folder):
        if "webview" in d.split(os.sep):
            continue  # WebKit's own storage: the page's wallet is checked separately
        for n in names:
            path = os.path.join(d, n)
            if os.path.isfile(path) and not os.path.islink(path) and not n.endswith((".sock", ".lock")):
                out.append(path)
    return out


# The node's store (node/data) flushes every file it writes and then its folder before it goes on, so a
# power cut can only lose the last of its renames; the app's own writes are independent of each other.
STORE = os.path.join("node", "data")


def digest(data):
    import hashlib
    return hashlib.sha256(data).hexdigest()


class Renames:
    """The names created in and renamed into each folder of the data directory while it watches, in the
    order they happened (inotify, through the C library): what tells a file replaced by a rename from one
    written in place, and which rename was the store's last."""
    MOVED_TO, CREATE, ISDIR = 0x80, 0x100, 0x40000000

    def __init__(self, data):
        import ctypes
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise ln.Failed(f"inotify_init1: {os.strerror(ctypes.get_errno())}")
        self.data = data
        self.folders = {}
        self.events = []  # (relative path, "renamed" or "created")
        for d, _, _ in os.walk(data):
            if "webview" not in d.split(os.sep):
                self.watch(d)

    def watch(self, folder):
        wd = self.libc.inotify_add_watch(self.fd, folder.encode(), self.MOVED_TO | self.CREATE)
        if wd >= 0:
            self.folders[wd] = os.path.relpath(folder, self.data)

    def close(self):
        """Reads what happened (call once the writers are dead), then stops watching."""
        import struct
        while True:
            try:
                chunk = os.read(self.fd, 1 << 16)
            except BlockingIOError:
                break
            at = 0
            while at < len(chunk):
                wd, mask, _, size = struct.unpack_from("iIII", chunk, at)
                name = chunk[at + 16:at + 16 + size].rstrip(b"\0").decode(errors="replace")
                at += 16 + size
                if wd in self.folders and name:
                    rel = os.path.normpath(os.path.join(self.folders[wd], name))
                    if not mask & self.ISDIR:
                        self.events.append((rel, "renamed" if mask & self.MOVED_TO else "created"))
        os.close(self.fd)
        return self

    def how(self, rel):
        """How `rel` last got its present inode: "renamed", "created", or None when unseen."""
        for name, kind in reversed(self.events):
            if name == rel:
                return kind
        return None


def note_files(data, keep):
    """Each file's inode, size and content hash before a stretch of activity, and its old content kept
    through a hard link in `keep` (a file replaced by a rename keeps its old inode there)."""
    shutil.rmtree(keep, ignore_errors=True)
    noted = {}
    for path in files_under(data):
        rel = os.path.relpath(path, data)
        os.makedirs(os.path.dirname(os.path.join(keep, rel)), exist_ok=True)
        os.link(path, os.path.join(keep, rel))
        with open(path, "rb") as f:
            noted[rel] = (os.stat(path).st_ino, os.path.getsize(path), digest(f.read()))
    return noted


def revert(data, keep, noted, rel):
    """A rename the power cut undid: the old file back, or none when there was none."""
    path = os.path.join(data, rel)
    if rel not in noted:
        os.remove(path)
        return f"{rel} absent (its rename lost)"
    os.link(os.path.join(keep, rel), path + ".power-cut")
    os.replace(path + ".power-cut", path)
    return f"{rel} old (its rename lost)"


def power_cut(rng, data, keep, noted, renames):
    """What a power cut at the moment of the kill leaves of the writes made since `noted`: a file written
    in place loses a random part of what it gained (any part, when it was rewritten rather than appended
    to); a file replaced through a temporary file and a rename is old or new, of the store's renames only
    the last."""
    said = []
    store_renames = 0
    for path in files_under(data):
        rel = os.path.relpath(path, data)
        with open(path, "rb") as f:
            now = f.read()
        old = noted.get(rel)
        if old and old[0] == os.stat(path).st_ino:
            if len(now) == old[1] and digest(now) == old[2]:
                continue
            kept = old[1] if len(now) >= old[1] and digest(now[:old[1]]) == old[2] else 0
        elif renames.how(rel) == "created":
            kept = 0  # a new file written in place
        else:
            if rel.startswith(STORE + os.sep):
                store_renames += 1
            elif (not old or digest(now) != old[2]) and rng.random() < 0.5:
                said.append(revert(data, keep, noted, rel))
            continue
        cut = rng.randint(kept, len(now))
        with open(path, "r+b") as f:
            f.truncate(cut)
        said.append(f"{rel} {len(now)}->{cut} ({'appended' if kept else 'written in place'})")
    store = [r for r, kind in renames.events if kind == "renamed" and r.startswith(STORE + os.sep)]
    # The last rename undone gives what its file held before it: known only when it was the file's one
    # rename since the notes (an earlier one of the same stretch was flushed, and is kept).
    last = store[-1] if store and store.count(store[-1]) == 1 else None
    if last and os.path.exists(os.path.join(data, last)) and rng.random() < 0.5:
        said.append(f"{store_renames} store files renamed in, the last lost: {revert(data, keep, noted, last)}")
    elif store_renames:
        said.append(f"{store_renames} store files renamed in")
    return said


def settle(app, what):
    """Until the app runs its node, or its status says why not; (kind, status record)."""
    def settled():
        st = app.status()["status"]
        if st["phase"] == "running" and st["api_ok"]:
            return ("running", st)
        if st["setup_error"]:
            return ("setup_error", st)
        if st["phase"] in ("error", "restarting") and st["last_exit"]:
            return (st["phase"], st)
        return None
    return ln.eventually(settled, 60, f"{what}: the app to run its node or say why not")


def says_what_and_how(st):
    """The status names what is wrong and how to repair it (a set-up failure names its file itself)."""
    return bool(st["setup_error"]) or bool(st["node_error"] and st["repair_hint"])


def set_store_aside(data, n):
    """The repair the app's hint names for damaged chain data: everything but the double-sign guard moved out."""
    store = os.path.join(data, STORE)
    aside = os.path.join(data, "node", f"data-damaged-{n}")
    os.makedirs(aside)
    for name in os.listdir(store):
        if name not in ("sign_state.json", "lock_state.json", "LOCK"):
            shutil.move(os.path.join(store, name), aside)


def power_cuts(w, env, count):
    """Power cuts: the app and its node killed at a random moment of their work, and each file they wrote
    since the last cut truncated at its last write as a power cut leaves it (power_cut). After each the
    app must run its node or say what is wrong and how to repair it. Then damage no power cut makes, a
    block file cut inside its old data and a node.json that is not JSON: the app says what and how for
    the one, and repairs the other itself."""
    data = env["QUORVELER_DATA_DIR"]
    keep = os.path.join(w.root, "power-cut-old")
    noted = note_files(data, keep)
    renames = Renames(data)
    app = w.app(env)
    page_ready(app)
    node_running(app)
    for i in range(count):
        time.sleep(w.rng.uniform(0.3, 3.0))
        node = app.state()["node_pid"]
        os.kill(node, signal.SIGKILL)
        app.kill()
        ln.eventually(lambda: not alive(node), 10, f"power cut {i + 1}: the node gone")
        cut = power_cut(w.rng, data, keep, noted, renames.close())
        ln.log(f"power cut {i + 1}/{count}: {'; '.join(cut) or 'nothing written since the last'}")
        noted = note_files(data, keep)
        renames = Renames(data)
        app = w.app(env)
        page_ready(app)
        kind, st = settle(app, f"power cut {i + 1}")
        ln.log(f"power cut {i + 1}: {kind}; {st['node_error'] or st['setup_error'] or st['last_exit']!r}")
        if kind != "running":
            w.shot(app, f"08-power-cut-{i + 1}")
            w.findings.append(f"power cut {i + 1} ({'; '.join(cut)}): {kind}: {st['node_error']!r}")
            if not says_what_and_how(st):
                raise ln.Failed(f"power cut {i + 1}: the app neither runs its node nor says what and how: {st}")
            app.quit()
            set_store_aside(data, i + 1)
            renames.close()
            noted = note_files(data, keep)
            renames = Renames(data)
            app = w.app(env)
            page_ready(app)
            node_running(app)
    renames.close()
    shutil.rmtree(keep, ignore_errors=True)

    # A block file cut inside what it held before (a failing disk, not a power cut) under the running app,
    # whose node then restarts: one that the node reads at its start and no longer writes (the newest but
    # two), unless a snapshot at or above its height is read in its place.
    blocks = os.path.join(data, STORE, "blocks")
    snapshots = os.path.join(data, STORE, "snapshots")
    damaged = os.path.join(blocks, sorted(n for n in os.listdir(blocks) if n.endswith(".zst"))[-3])
    snaps = [n for n in os.listdir(snapshots) if n.endswith(".json")] if os.path.isdir(snapshots) else []
    if snaps and max(snaps)[:-len(".json")] >= os.path.basename(damaged)[:-len(".zst")]:
        damaged = os.path.join(snapshots, max(snaps))
    size = os.path.getsize(damaged)
    with open(damaged, "r+b") as f:
        f.truncate(w.rng.randrange(1, size))
    app.js("return await window.__quorvelerInvoke('restart_node', {});")
    st = ln.eventually(lambda: (lambda s: s if s["repair_hint"] and s["phase"] != "running" else None)(
        app.status()["status"]), 60, "a damaged store file: the status to say what and how")
    ln.eventually(lambda: app.js("return document.getElementById('qvd-problem')?.classList.contains('open') "
                                 "|| false;"), 10, "the overlay's problem panel")
    w.shot(app, "08-damaged-block-file")
    ln.log(f"damaged store file {os.path.relpath(damaged, data)} {size}->{os.path.getsize(damaged)}: "
           f"{st['phase']}; {st['node_error']!r}; {st['repair_hint']!r}")
    if not says_what_and_how(st) or os.path.basename(damaged) not in st["node_error"]:
        raise ln.Failed(f"a damaged store file: the status does not say what and how: {st}")
    if app.quit() != 0:
        raise ln.Failed("Quit after the power cuts ended the app with an error")

    # The hint followed, and node.json cut in half: the node fetches the chain again, node.json is
    # written anew and the damaged one kept.
    set_store_aside(data, "block")
    config = os.path.join(data, "node", "node.json")
    with open(config, "rb") as f:
        before = f.read()
    with open(config, "wb") as f:
        f.write(before[: len(before) // 2])
    app = w.app(env)
    page_ready(app)
    st = node_running(app)["status"]
    with open(config + ".damaged", "rb") as f:
        if f.read() != before[: len(before) // 2]:
            raise ln.Failed("node.json.damaged does not hold the damaged node.json")
    if "node.json.damaged" not in (st["repaired"] or ""):
        raise ln.Failed(f"the status does not say that node.json was repaired: {st['repaired']!r}")
    ln.log(f"repaired: the node runs again at height {st['height']}; {st['repaired']!r}")
    if app.quit() != 0:
        raise ln.Failed("Quit after the repairs ended the app with an error")


def bad_input(w):
    """settings.json, the profile and validator.lock, each unusable."""
    env = w.env("carol")
    app = w.app(env)
    page_ready(app)
    node_running(app)
    app.quit()
    data = env["QUORVELER_DATA_DIR"]
    # settings.json not JSON, then with a bad member: the defaults, the file rewritten.
    for text in ("{not json", '{"prevent_sleep": "yes", "validator_enabled": true}', "\x00" * 10):
        with open(os.path.join(data, "settings.json"), "w") as f:
            f.write(text)
        app = w.app(env)
        page_ready(app)
        got = app.status()["settings"]
        app.quit()
        with open(os.path.join(data, "settings.json")) as f:
            written = json.load(f)
        want = {"keep_running_bg": True, "prevent_sleep": False, "validator_enabled": False}
        if got != want or written != want:
            raise ln.Failed(f"settings.json {text!r}: the app took {got}, wrote {written}")
    ln.log("settings.json not JSON or with a bad member: the defaults, written back")

    # A source profile cut in half: the installed copy is used; without one, the start says so.
    broken = os.path.join(w.root, "broken-profile.json")
    with open(env["QUORVELER_PROFILE"]) as f:
        text = f.read()
    with open(broken, "w") as f:
        f.write(text[: len(text) // 2])
    app = w.app({**env, "QUORVELER_PROFILE": broken})
    page_ready(app)
    st = node_running(app)["status"]
    app.quit()
    ln.log(f"a broken source profile with an installed copy: the node runs on the copy ({st['network_name']})")
    fresh = w.env("dave", QUORVELER_PROFILE=broken)
    app = w.app(fresh)
    page_ready(app)
    st = ln.eventually(lambda: app.status()["status"]["setup_error"], 20, "the set-up error")
    w.shot(app, "09-broken-profile")
    app.quit()
    if not st.startswith("network profile missing: ") or broken not in st:
        raise ln.Failed(f"a broken profile and no copy: setup_error {st!r}")
    ln.log(f"a broken profile and no installed copy: {st!r}")

    # validator.lock: garbage, a symbolic link.
    machine = env["QUORVELER_MACHINE_DIR"]
    os.makedirs(machine, mode=0o700, exist_ok=True)
    lock = os.path.join(machine, "validator.lock")
    return lock


def node_key(env):
    """The validator key the app gave its node (node.json's validator_key), or None."""
    with open(os.path.join(env["QUORVELER_DATA_DIR"], "node", "node.json")) as f:
        return json.load(f).get("validator_key")


def validator_dirs(w):
    """Two data directories of one user (one machine directory): one validator key runs."""
    envs = [w.env("val-a"), w.env("val-b")]
    addrs = []
    for env in envs:
        app = w.app(env)
        page_ready(app)
        node_running(app)
        app.quit()
        key = os.path.join(env["QUORVELER_DATA_DIR"], "node", "validator.key.json")
        w.net.cli("keygen", "--alg", "ml-dsa-65", "--out", key)
        addrs.append(w.net.address(key))
        with open(os.path.join(env["QUORVELER_DATA_DIR"], "settings.json"), "w") as f:
            json.dump({"keep_running_bg": True, "prevent_sleep": False, "validator_enabled": True}, f)
    a = w.app(envs[0])
    page_ready(a)
    sa = node_running(a)["status"]
    b = w.app(envs[1])
    page_ready(b)
    sb = node_running(b)["status"]
    w.shot(b, "10-second-validator-refused")
    if not node_key(envs[0]) or sa["lock_problem"]:
        raise ln.Failed(f"the first data directory does not validate: {sa}")
    if node_key(envs[1]) or "already running a validator" not in (sb["lock_problem"] or ""):
        raise ln.Failed(f"the second data directory validates beside the first: {sb}")
    ln.log(f"two data directories: the first validates, the second says {sb['lock_problem']!r}")
    b.quit()
    a.quit()
    # The lock file now names the first key, which still exists: the second is refused again.
    b = w.app(envs[1])
    page_ready(b)
    sb = node_running(b)["status"]
    b.quit()
    if node_key(envs[1]) or "already has a validator key" not in (sb["lock_problem"] or ""):
        raise ln.Failed(f"the second data directory, alone, validates with another key on record: {sb}")
    ln.log(f"alone, the second is refused too: {sb['lock_problem']!r}")
    lock = os.path.join(envs[0]["QUORVELER_MACHINE_DIR"], "validator.lock")
    # A lock file of garbage: taken and rewritten. A symbolic link: refused with the system's reason.
    with open(lock, "wb") as f:
        f.write(b"\xff\xfe garbage {")
    a = w.app(envs[0])
    page_ready(a)
    sa = node_running(a)["status"]
    a.quit()
    with open(lock) as f:
        record = json.load(f)
    if not node_key(envs[0]) or record.get("address") != addrs[0]:
        raise ln.Failed(f"a garbage validator.lock: {sa}, record {record}")
    ln.log("a garbage validator.lock: taken and rewritten")
    os.remove(lock)
    os.symlink(os.path.join(w.root, "elsewhere"), lock)
    a = w.app(envs[0])
    page_ready(a)
    sa = node_running(a)["status"]
    a.quit()
    os.remove(lock)
    if node_key(envs[0]) or "cannot open the validator lock" not in (sa["lock_problem"] or ""):
        raise ln.Failed(f"validator.lock as a symbolic link: {sa}")
    ln.log(f"validator.lock a symbolic link: {sa['lock_problem']!r}")


def hostile(w, env, bob, mode):
    """The app's node behind a proxy that alters its answers (hostile_node.py, `mode`)."""
    log = os.path.join(w.root, f"hostile-{mode}-requests.log")
    script = os.path.join(w.root, "hostile-node.sh")
    with open(script, "w") as f:
        f.write(f"#!/bin/sh\nexec {sys.executable} {os.path.join(HERE, 'hostile_node.py')} \"$@\"\n")
    os.chmod(script, 0o755)
    app = w.app({**env, "QUORVELER_NODE_BIN": script, "QVL_REAL_NODE": w.args.program, "QVL_HOSTILE_LOG": log,
                 "QVL_HOSTILE_MODE": mode})
    page_ready(app)
    st = node_running(app)["status"]
    point_page_at_node(w, app)
    unlock(app)
    ln.eventually(lambda: os.path.exists(log) and "GET /status" in open(log).read(), 30, "the page asking the proxy")
    time.sleep(5)  # the page's refresh has seen the altered /status
    rows = send(app, bob, "1")
    said = message(app)
    if rows and app.js(f"return {VISIBLE.format('confirm')};"):
        said = confirm_send(app)
    time.sleep(3)
    w.shot(app, f"12-hostile-node-{mode}")
    pwned = app.js("return window.__pwned === undefined ? null : window.__pwned;")
    html = app.js("return document.querySelectorAll('img[src=\"x\"]').length + [...document.scripts]"
                  ".filter((e) => e.textContent.includes('__pwned')).length;")
    banner = app.js("return document.getElementById('conn').textContent + ' | ' + "
                    "document.getElementById('alert-banner').textContent;")
    app.quit()
    with open(log) as f:
        asked = f.read().splitlines()
    posted = [line for line in asked if line.startswith("POST /tx")]
    ln.log(f"hostile node ({mode}): the app's status matches={st['matches']} chain {st['chain_id']!r}; the page says "
           f"{banner!r}; the payment: {said!r}; {len(asked)} requests, {len(posted)} POST /tx")
    if pwned is not None or html:
        raise ln.Failed(f"script from the node's answers ran in the window (__pwned={pwned}, {html} elements)")
    if posted:
        raise ln.Failed(f"a transaction was signed and sent to the hostile node: {posted}")


def earn(w):
    """Earn: become_validator through the window's bridge, its dialog confirmed; the new validator signs."""
    env = w.env("erin", checkpoint=True, QUORVELER_MACHINE_DIR=os.path.join(w.root, "erin-machine"))
    app = w.app(env)
    page_ready(app)
    node_running(app)
    synced(app, w.net)
    app.js("""window.__earn = null;
window.__quorvelerInvoke('become_validator', {}).then((r) => { window.__earn = { ok: r }; },
                                                     (e) => { window.__earn = { err: String(e) }; });""")
    titles = ln.eventually(lambda: app.call("dialog"), 30, "the Earn confirmation dialog")
    w.shot(app, "16-earn-dialog")
    app.call("dialog", accept=True)
    ln.log(f"earn: dialog {titles} confirmed")
    def finished():
        e = app.status()["earn"]
        return e if e["done"] or e["error"] else None
    got = ln.eventually(finished, 240, "onboarding to end", every=2)
    ln.log(f"earn: {got}")
    if got["error"]:
        raise ln.Failed(f"onboarding failed: {got}")
    key = node_key(env)
    address = w.net.address(os.path.join(env["QUORVELER_DATA_DIR"], "node", "validator.key.json"))
    ln.log(f"earn: the node runs with the validator key {key} ({address})")
    def signing():
        for v in w.net.nodes[0].get("/validators").get("validators", []):
            if v.get("display") == address and int(v.get("signed_blocks") or 0) > 0:
                return v
        return None
    v = ln.eventually(signing, 180, "the new validator signing blocks", every=2)
    ln.log(f"earn: the new validator has signed {v['signed_blocks']} blocks since height {v.get('since_height')} "
           f"(stake {v.get('stake')}, uptime {v.get('uptime_pct')}%)")
    w.shot(app, "17-earn-validator")
    app.quit()


WATCHED = ("app", "WebKitWebProcess", "WebKitNetworkProcess", "quorveler-node")
PAGE_KEYS = ("elements", "html_chars", "storage_chars", "timing_entries")

# What the page holds, as far as a script can see without WebKit's heap
# (performance.memory is Chromium's): its elements, the text of its document,
# its storage and WebKit's timing entries.
# WebKitGTK 4.1 offers no call that collects a web view's JavaScript: a burst
# of short-lived allocations makes its collector run instead.
COLLECT = """
let keep = 0;
for (let i = 0; i < 400; i++) { const junk = new Array(50000).fill(i); keep += junk.length; }
await new Promise((r) => setTimeout(r, 500));
return keep;"""

PAGE_COUNTS = """
return { elements: document.getElementsByTagName('*').length,
         html_chars: document.documentElement.outerHTML.length,
         storage_chars: Object.keys(localStorage).reduce((n, k) => n + k.length + localStorage.getItem(k).length, 0),
         timing_entries: performance.getEntries().length };"""


def processes_of(pid):
    """{name: (cpu seconds, RSS KiB, PSS KiB)} of the app (as "app") and of every process under it."""
    out = {}
    for p in figures.descendants(pid):
        try:
            name, cpu, mem = figures.sample(p)
        except (OSError, ValueError, IndexError):
            continue  # ended between the listing and the read
        # /proc's names stop at 15 characters ("WebKitWebProces").
        key = "app" if p == pid else next((n for n in WATCHED if n[:15] == name), name)
        old = out.get(key, (0, 0, 0))
        out[key] = (old[0] + cpu, old[1] + mem.get("Rss", 0), old[2] + mem.get("Pss", 0))
    return out


def idle(w, env, seconds, gc_each=False):
    """The app on the unlocked wallet page for `seconds`: CPU and memory (RSS, PSS) of each of its
    processes and what the page holds, once a minute (idle.csv); at the end the web view's JavaScript
    collected, to tell what the page keeps from garbage WebKit has not collected yet. With gc_each,
    collected before every sample."""
    launched = time.monotonic()
    app = w.app(env)
    window_ms = 1000 * (app.ready_at - launched)
    page_ready(app)
    page_ms = 1000 * (time.monotonic() - launched)
    node_running(app)
    point_page_at_node(w, app)
    unlock(app)
    time.sleep(5)
    path = os.path.join(w.root, "idle.csv")
    csv = open(path, "w")
    columns = [f"{n} {k}" for n in WATCHED for k in ("cpu s", "RSS KiB", "PSS KiB")] + list(PAGE_KEYS)
    csv.write("seconds," + ",".join(columns) + "\n")

    def row(at):
        if gc_each:
            app.js(COLLECT)
            time.sleep(2)
        procs = processes_of(app.proc.pid)
        page = app.js(PAGE_COUNTS)
        values = [procs.get(n, (0, 0, 0)) for n in WATCHED]
        csv.write(f"{at:.0f}," + ",".join(f"{c:.2f},{r},{p}" for c, r, p in values) + ","
                  + ",".join(str(page[k]) for k in PAGE_KEYS)
                  + "\n")
        csv.flush()
        return procs, page

    t0 = time.monotonic()
    first, first_page = row(0)
    peak = {n: first.get(n, (0, 0, 0))[1] for n in WATCHED}
    last, last_page = first, first_page
    while time.monotonic() - t0 < seconds:
        time.sleep(min(60, max(0.1, seconds - (time.monotonic() - t0))))
        last, last_page = row(time.monotonic() - t0)
        for n in WATCHED:
            peak[n] = max(peak[n], last.get(n, (0, 0, 0))[1])
    span = time.monotonic() - t0
    # The wallet locks itself after ten idle minutes (IDLE_LOCK_MS).
    shown = app.js(f"return {VISIBLE.format('dash')} ? 'dash' : {VISIBLE.format('locked')} ? 'locked' : 'other';")
    if shown != ("locked" if span > 10 * 60 + 30 else "dash") and not (span > 9 * 60 and shown in ("dash", "locked")):
        raise ln.Failed(f"the wallet page shows {shown} after {span:.0f} idle seconds")
    ln.log(f"after {span:.0f} idle seconds the wallet shows {shown}")
    app.js(COLLECT)
    time.sleep(15)
    collected = processes_of(app.proc.pid)
    w.shot(app, "11-idle-wallet")
    app.quit()
    csv.close()
    ln.log(f"launch: window {window_ms:.0f} ms, wallet page loaded {page_ms:.0f} ms; per minute in {path}")
    for n in WATCHED:
        a, b, c = first.get(n, (0, 0, 0)), last.get(n, (0, 0, 0)), collected.get(n, (0, 0, 0))
        ln.log(f"idle {span:.0f} s: {n}: CPU {100 * (b[0] - a[0]) / span:.2f}% of a core, RSS {a[1] // 1024} -> "
               f"{b[1] // 1024} MiB (peak {peak[n] // 1024} MiB, {c[1] // 1024} MiB after a collection), "
               f"PSS {a[2] // 1024} -> {b[2] // 1024} MiB")
    ln.log(f"idle: the page {first_page} -> {last_page}")


def main_run(args, root):
    # The app runs its node program from wherever it is: every path it is given is absolute.
    root = os.path.abspath(root)
    w = World(args, root)
    try:
        if args.only == "earn":
            return earn(w)
        if args.only == "idle":
            app, env, _, _ = first_day(w)
            app.quit()
            return idle(w, env, 60 * args.idle_minutes if args.idle_minutes else 20, gc_each=args.idle_gc)
        app, env, addr, bob = first_day(w)
        protect_and_look(w, app, addr, bob)
        node_kills(w, app, bob, 10 if args.long else 3)
        app = app_kill(w, app, env, addr)
        wallet_works(w, app, bob, "after the app's crash")
        code = app.quit()
        if code != 0:
            raise ln.Failed(f"Quit ended the app with {code}")
        idle(w, env, 60 * args.idle_minutes if args.idle_minutes else 20)
        hostile(w, env, bob, "html")
        hostile(w, env, bob, "genesis")
        power_cuts(w, env, 8 if args.long else 2)
        bad_input(w)
        validator_dirs(w)
        earn(w)
        if code != 0:
            raise ln.Failed(f"Quit ended the app with {code}")
    finally:
        for f in w.findings:
            ln.log(f"FINDING: {f}")
        if args.shots:
            os.makedirs(args.shots, exist_ok=True)
            for f in sorted(os.listdir(w.shots)):
                shutil.copy(os.path.join(w.shots, f), args.shots)
        w.display.stop()
        for d in os.listdir(root):
            if os.path.isdir(os.path.join(root, d, "app")):
                stop_leftover(os.path.join(root, d, "app"))


def add_args(ap):
    ap.add_argument("--driver", required=True)
    ap.add_argument("--shots", default=None)
    ap.add_argument("--only", default=None, choices=("earn", "idle"),
                    help="earn: only the first start and Earn; idle: the first day, then the idle wallet page")
    ap.add_argument("--idle-gc", action="store_true",
                    help="the web view's JavaScript collected before each idle sample")
    ap.add_argument("--idle-minutes", type=float, default=0,
                    help="minutes on the idle wallet page with CPU and memory sampled (default: 20 seconds)")


if __name__ == "__main__":
    ln.main(main_run, __doc__.splitlines()[0], add_args)
