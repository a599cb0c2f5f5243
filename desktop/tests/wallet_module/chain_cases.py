"""The wallet module against a real local network whose validator set changes.

A network of real quorveler-node processes (init-local, three validators, a
genesis edited for short epochs, quarter-second blocks and an account above
2^53 units) runs a few hundred blocks while its set changes: two new
validators join (each funded, bonded, and running a node of its own) and a
founding one unbonds all it has. From its HTTP API (/header, /validator_set,
/proof) the script writes a table of cases (cases.h) for the wallet module's
two builds to run:

- a checkpoint near the start and the adjacent blocks after it, across the
  first change of the set;
- the walk from the checkpoint to the tip by bisection, every step's answer
  (accepted, or "need-bisection") foreseen here from the validators'
  weights alone, with the trusted state each accepted step must give;
- forged inputs made of the real ones: a changed header byte, a signature
  from outside the set, a set whose hash differs, a commit at exactly two
  thirds, a bad signature, a signer twice;
- state proofs of accounts, a validator and a name, with the records this
  script decodes from their leaf bytes on its own, each proof also with
  every digit changed.

On the way it shows the module working with the node (interoperation):
the faucet's key, made natively, signs a transfer in WebAssembly that a node
takes by POST /tx and puts in a block; a key made in WebAssembly sends coins
with the node's own command line; a name registered by a WebAssembly-signed
action; an offer signed in WebAssembly verifies natively.

Usage: chain_cases.py --program quorveler-node [--program ANOTHER] --out TABLE.jsonl
       --wallet-call NATIVE_WALLET_CALL --wasm-call WALLET_CALL_MJS --pkg PKG_DIR
(the first --program that exists is run)
"""

import json
import os
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "node", "tests", "e2e"))
from localnet import Failed, eventually, log, main, Network  # noqa: E402

BLOCK_MS = 250
EPOCH_MS = 6000
RICH_UNITS = 9_500_000_000_000_001  # above 2^53: the proofs must keep it exact
COIN = 100_000_000
NEW_STAKE_COINS = 10_000  # a founding validator's stake, so each newcomer weighs as much
TOTAL_BLOCKS = 300


def compact(v):
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False)


class Wallet:
    """The wallet module's functions, natively and through the WebAssembly binding."""

    def __init__(self, native, wasm_script, pkg):
        self.native, self.wasm_script, self.pkg = native, wasm_script, pkg

    def _run(self, argv, what):
        r = subprocess.run(argv, capture_output=True, text=True, timeout=120)
        if r.returncode != 0:
            raise Failed(f"{what} failed: {r.stderr.strip()[:500]}")
        return r.stdout.rstrip("\n")

    def wasm(self, fn, *args):
        return self._run(["node", self.wasm_script, self.pkg, fn, *map(str, args)], f"{fn} in WebAssembly")

    def natively(self, fn, *args):
        return self._run([self.native, fn, *map(str, args)], f"{fn} natively")


# ----- an independent reading of the leaves a proof carries -----

class Reader:
    def __init__(self, data):
        self.b, self.i = data, 0

    def take(self, n):
        if len(self.b) - self.i < n:
            raise ValueError("encoding ends early")
        out = self.b[self.i:self.i + n]
        self.i += n
        return out

    def u8(self):
        return self.take(1)[0]

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def u64(self):
        return struct.unpack(">Q", self.take(8))[0]

    def u128(self):
        hi, lo = struct.unpack(">QQ", self.take(16))
        return hi << 64 | lo

    def flag(self):
        f = self.u8()
        assert f in (0, 1)
        return f == 1

    def bytes_(self):
        return self.take(self.u32())

    def end(self):
        assert self.i == len(self.b), "trailing bytes"


ALG = {1: "ml-dsa44", 2: "ml-dsa65", 16: "slh-dsa-sha2-128s"}


def account_json(value_hex):
    r = Reader(bytes.fromhex(value_hex))
    a = {"balance": r.u64(), "nonce": r.u64()}
    a["key"] = {"alg": ALG[r.u8()], "pubkey": r.bytes_().hex()} if r.flag() else None
    if r.flag():
        raise Failed("the proven accounts here have no safety settings")
    a["safety"] = None
    a["last_active_ms"], a["window_start_ms"], a["window_spent"] = r.u64(), r.u64(), r.u64()
    a["vesting"] = {"total": r.u64(), "start_ms": r.u64(), "duration_ms": r.u64()} if r.flag() else None
    if r.flag():
        a["name"] = r.bytes_().decode()
    r.end()
    return a


def validator_json(value_hex):
    r = Reader(bytes.fromhex(value_hex))
    v = {"alg": ALG[r.u8()], "pubkey": r.bytes_().hex(), "stake": r.u64(), "jailed": r.flag()}
    for k in ("signed_blocks", "since_height", "rewards_earned", "slashed", "delegated"):
        v[k] = r.u64()
    v["delegator_shares"], v["reward_index"] = r.u128(), r.u128()
    v["reward_pool"], v["commission_bps"] = r.u64(), r.u64()
    v["pending_commission"] = [r.u64(), r.u64()] if r.flag() else None
    v["key_replaced_at"], v["downtime_jailed"] = r.u64(), r.flag()
    v["window_expected"], v["window_signed"], v["signed_weight"] = r.u64(), r.u64(), r.u128()
    v["delegations_root"] = r.take(32).hex()
    r.end()
    return v


# ----- the chain as the HTTP API serves it -----

class Chain:
    def __init__(self, node):
        self.node = node
        self.headers = {}
        self.sets = {}

    def at(self, h):
        if h not in self.headers:
            got = self.node.get(f"/header/{h}")
            if "header" not in got:
                raise Failed(f"no header {h}: {got}")
            self.headers[h] = got
        return self.headers[h]

    def set_of(self, hash_hex):
        if hash_hex not in self.sets:
            got = self.node.get(f"/validator_set/{hash_hex}")
            if "validators" not in got:
                raise Failed(f"no validator set {hash_hex}: {got}")
            self.sets[hash_hex] = got["validators"]
        return self.sets[hash_hex]

    def parts(self, h):
        """(header, commit, its set, its next set) of height h."""
        a = self.at(h)
        hd = a["header"]
        return hd, a["commit"], self.set_of(hd["validators_hash"]), self.set_of(hd["next_validators_hash"])


def weight(entries, signers):
    return sum(e["weight"] for e in entries if e["address"] in signers)


def total(entries):
    return sum(e["weight"] for e in entries)


class Table:
    def __init__(self, path, now_ms, period_ms):
        self.f = open(path, "w")
        self.now, self.period = now_ms, period_ms
        self.count = 0

    def comment(self, text):
        self.f.write(f"// {text}\n")

    def add(self, label, fn, args, **expect):
        self.f.write(compact({"case": label, "fn": fn, "args": args, **expect}) + "\n")
        self.count += 1

    def verify(self, label, trusted, hd, commit, vs, nvs, **expect):
        self.add(label, "light_verify", [trusted, compact(hd), compact(commit), compact(vs), compact(nvs), self.now,
                                         self.period], **expect)


def trusted_text(chain_id, genesis_hash, hd, header_hash, next_set):
    """The trusted state the module writes: members in their declaration order, each entry's too."""
    entries = [{"address": e["address"], "weight": e["weight"], "alg": e["alg"], "pubkey": e["pubkey"]}
               for e in next_set]
    return compact({"chain_id": chain_id, "genesis_hash": genesis_hash, "height": hd["height"], "hash": header_hash,
                    "time_ms": hd["timestamp_ms"], "next_validators": entries})


def foresee(trusted_next, trusted_height, hd, commit, vs):
    """The light client's answer from the weights alone (the signatures are real): ok, need-bisection or lacks."""
    signers = {s["validator"] for s in commit["sigs"]}
    if 3 * weight(vs, signers) <= 2 * total(vs):
        return "lacks"
    if hd["height"] == trusted_height + 1:
        return "ok"
    return "ok" if 3 * weight(trusted_next, signers) > 2 * total(trusted_next) else "need-bisection"


# ----- the scenario -----

def run(args, root):
    wallet = Wallet(args.wallet_call, args.wasm_call, args.pkg)
    net = Network(args.program, root, validators=3, heartbeat_secs=1)
    g = net.genesis()
    g["params"]["block_time_ms"] = BLOCK_MS
    g["params"]["heartbeat_ms"] = BLOCK_MS
    g["params"]["epoch_ms"] = EPOCH_MS
    rich_key, rich = net.keygen("rich")
    rich_hex = net.address(rich_key, "--hex")
    g["accounts"].append({"address": rich_hex, "balance": RICH_UNITS, "note": "above 2^53 units"})
    with open(net.genesis_path, "w") as f:
        json.dump(g, f, indent=2)
    net.start()
    n0 = net.nodes[0]
    st = n0.status()
    chain_id, genesis_hash = st["chain_id"], st["genesis_hash"]
    rpc = n0.rpc

    def cli(*a):
        return net.cli(*a, "--rpc", rpc)

    def wait_nonce(address, nonce):
        net.wait_nonce(n0, address, nonce, timeout=60)

    # Interoperation 1: the faucet's key (made natively by init-local) signs in WebAssembly.
    faucet_key = open(net.faucet_key).read()
    faucet = wallet.wasm("check_key", faucet_key)
    if faucet != net.address(net.faucet_key, "--hex"):
        raise Failed(f"the native key's address in WebAssembly is {faucet}")
    wkey = wallet.wasm("keygen", "ml-dsa-44")
    wkey_path = os.path.join(net.wallet, "wasm.key.json")
    with open(wkey_path, "w") as f:
        f.write(wkey)
    os.chmod(wkey_path, 0o600)
    waddr = wallet.wasm("check_key", wkey)
    if net.address(wkey_path, "--hex") != waddr or wallet.natively("check_key", wkey) != waddr:
        raise Failed("a key made in WebAssembly has another address natively")
    to_text = wallet.wasm("display_address", waddr, chain_id)
    nonce = n0.get(f"/account/{faucet}").get("nonce", 0)
    tx = wallet.wasm("sign_transfer", faucet_key, chain_id, genesis_hash, nonce, to_text, 50 * COIN, 10, "true")
    if wallet.natively("tx_id", tx, genesis_hash) != wallet.wasm("tx_id", tx, genesis_hash):
        raise Failed("the two builds give the transaction other ids")
    posted = n0.post("/tx", json.loads(tx))
    if "tx_hash" not in posted:
        raise Failed(f"POST /tx refused the WebAssembly-signed transfer: {posted}")
    wait_nonce(faucet, nonce + 1)
    if n0.get(f"/account/{waddr}")["balance_units"] != str(50 * COIN):
        raise Failed("the WebAssembly-signed transfer did not land")
    log(f"a transfer signed in WebAssembly is in a block (tx {posted['tx_hash'][:16]}...)")

    # Interoperation 2: the key made in WebAssembly sends with the node's command line.
    cli("send", "--key", wkey_path, "--to", net.address(net.faucet_key), "--amount", "1")
    wait_nonce(waddr, 1)
    # ... and registers a name by an action signed in WebAssembly.
    act = wallet.wasm("sign_action", wkey, chain_id, genesis_hash, "", 1, '{"type":"register_name","name":"wasmkey"}',
                      10, "false")
    posted = n0.post("/tx", json.loads(act))
    if "tx_hash" not in posted:
        raise Failed(f"POST /tx refused the WebAssembly-signed action: {posted}")
    wait_nonce(waddr, 2)
    # Interoperation 3: an offer signed in WebAssembly verifies natively.
    offer = '{"give":"5","sig":"","want":"7"}'
    signed = json.loads(wallet.wasm("sign_offer", wkey, offer))
    if wallet.natively("verify_offer", offer, signed["alg"], signed["pubkey"], signed["sig"]) != waddr:
        raise Failed("an offer signed in WebAssembly does not verify natively")
    log("keys cross between the builds and the node, and an offer signed in WebAssembly verifies natively")

    # The set changes: two validators join, each with a node of its own, then a founder leaves.
    checkpoint = n0.height()
    founders = [os.path.join(n.dir, "validator.key.json") for n in net.nodes]
    for i in range(2):
        node = net.add_node(f"new{i}")
        cfg = node.config()
        key_path = os.path.join(node.dir, "validator.key.json")
        net.cli("keygen", "--alg", "ml-dsa-65", "--out", key_path)
        cfg["validator_key"] = "validator.key.json"
        node.write_config(cfg)
        node.start()
        node.wait_up()
        address = net.address(key_path, "--hex")
        n = n0.get(f"/account/{faucet}")["nonce"]
        cli("send", "--key", net.faucet_key, "--to", net.address(key_path), "--amount", str(NEW_STAKE_COINS + 10))
        wait_nonce(faucet, n + 1)
        cli("bond", "--key", key_path, "--amount", str(NEW_STAKE_COINS))
        wait_nonce(address, 1)
        eventually(lambda: any(v["address"] == address and v.get("active") for v in n0.get("/validators")["validators"]),
                   3 * EPOCH_MS / 1000 + 30, f"new{i} in the active set")
        log(f"new{i} is a validator from height {n0.height()}")
    leaver = net.address(founders[0], "--hex")
    n = n0.get(f"/account/{faucet}")["nonce"]
    cli("send", "--key", net.faucet_key, "--to", net.address(founders[0]), "--amount", "10")
    wait_nonce(faucet, n + 1)
    cli("unbond", "--key", founders[0], "--amount", str(NEW_STAKE_COINS))
    eventually(lambda: not any(v["address"] == leaver and v.get("active")
                               for v in n0.get("/validators")["validators"]), 30, "node0 out of the active set")
    net.wait_height(TOTAL_BLOCKS, nodes=[n0], timeout=TOTAL_BLOCKS * 2)
    # The chain stops where it is (node0 alone holds no weight), so that every proof is of the tip.
    net.stop(net.nodes[1:])
    time.sleep(2)
    tip = n0.height()
    log(f"the chain stopped at height {tip}")

    chain = Chain(n0)
    proofs = {
        "rich": n0.get(f"/proof/account/{rich_hex}"),
        "wasm": n0.get(f"/proof/account/{waddr}"),
        "validator": n0.get(f"/proof/validator/{net.address(founders[1], '--hex')}"),
        "name": n0.get("/proof/name/wasmkey"),
        "free": n0.get("/proof/name/nobodyhere"),
    }
    if any(p.get("height") != tip for p in proofs.values()):
        raise Failed(f"proofs of other heights than the tip {tip}: {[p.get('height') for p in proofs.values()]}")
    last = chain.at(tip)["header"]
    table = Table(args.out, last["timestamp_ms"] + 5000, 1_200_000)

    # ----- a checkpoint and the adjacent blocks after it, across the first change of the set -----
    changes = [h for h in range(checkpoint + 1, tip + 1)
               if chain.at(h)["header"]["validators_hash"] != chain.at(h - 1)["header"]["validators_hash"]]
    if len(changes) < 2:
        raise Failed(f"the set changed only at {changes}")
    cp = checkpoint
    hd, commit, vs, nvs = chain.parts(cp)
    table.comment(f"a checkpoint at height {cp} of a real network; its set changes at heights {changes}")
    table.add("the checkpoint", "light_init", [compact(hd), chain.at(cp)["hash"], compact(nvs)],
              want=trusted_text(chain_id, genesis_hash, hd, chain.at(cp)["hash"], nvs), save="cp")
    first = changes[0]
    table.add("a checkpoint just before the first change", "light_init",
              [compact(chain.parts(first - 3)[0]), chain.at(first - 3)["hash"], compact(chain.parts(first - 3)[3])],
              save=f"t{first - 3}",
              want=trusted_text(chain_id, genesis_hash, chain.parts(first - 3)[0], chain.at(first - 3)["hash"],
                                chain.parts(first - 3)[3]))
    for h in range(first - 2, first + 3):
        hd, commit, vs, nvs = chain.parts(h)
        table.verify(f"the next block, {h}", {"ref": f"t{h - 1}"}, hd, commit, vs, nvs,
                     want=trusted_text(chain_id, genesis_hash, hd, chain.at(h)["hash"], nvs), save=f"t{h}")

    # ----- forged inputs, made of the block after the checkpoint (three founders, equal weights) -----
    hd, commit, vs, nvs = chain.parts(cp + 1)
    table.comment("forged inputs, made of real ones")
    ok = trusted_text(chain_id, genesis_hash, hd, chain.at(cp + 1)["hash"], nvs)
    table.verify("the real block", {"ref": "cp"}, hd, commit, vs, nvs, want=ok)
    changed = dict(hd)
    digit = changed["tx_root"][0]
    changed["tx_root"] = ("1" if digit == "0" else "0") + changed["tx_root"][1:]
    table.verify("a changed header byte", {"ref": "cp"}, changed, commit, vs, nvs,
                 error="commit is for a different block")
    later = chain.parts(tip)[1]
    newcomer = next(s for s in later["sigs"] if s["validator"] not in {e["address"] for e in vs})
    table.verify("a signature from outside the set, added: it counts for nothing", {"ref": "cp"}, hd,
                 dict(commit, sigs=commit["sigs"] + [newcomer]), vs, nvs, want=ok)
    table.verify("a member's signature replaced by one from outside the set", {"ref": "cp"}, hd,
                 dict(commit, sigs=commit["sigs"][1:] + [newcomer]), vs, nvs,
                 error="commit lacks two-thirds of the header's validator set")
    heavier = [dict(e) for e in vs]
    heavier[0]["weight"] += 1
    table.verify("a set whose hash differs", {"ref": "cp"}, hd, commit, heavier, nvs,
                 error="validator set does not match the header")
    if len(vs) != 3 or len({e["weight"] for e in vs}) != 1 or len(commit["sigs"]) != 3:
        raise Failed(f"block {cp + 1} is not signed by three equal validators")
    table.verify("a commit at exactly two thirds", {"ref": "cp"}, hd, dict(commit, sigs=commit["sigs"][:2]), vs, nvs,
                 error="commit lacks two-thirds of the header's validator set")
    bad = [dict(s) for s in commit["sigs"]]
    bad[1]["sig"] = bad[1]["sig"][:10] + ("1" if bad[1]["sig"][10] == "0" else "0") + bad[1]["sig"][11:]
    table.verify("a bad signature", {"ref": "cp"}, hd, dict(commit, sigs=bad), vs, nvs, error="bad signature in commit")
    table.verify("a signer twice", {"ref": "cp"}, hd, dict(commit, sigs=commit["sigs"] + commit["sigs"][:1]), vs, nvs,
                 error="duplicate signer in commit")

    # ----- from the checkpoint to the tip by bisection -----
    table.comment(f"from the checkpoint at {cp} to the tip at {tip} by bisection")
    steps = []

    def reach(name, trusted_h, trusted_next, target):
        hd, commit, vs, nvs = chain.parts(target)
        answer = foresee(trusted_next, trusted_h, hd, commit, vs)
        if answer == "lacks":
            raise Failed(f"block {target} lacks two thirds of its own set")
        if answer == "need-bisection":
            table.verify(f"skip {trusted_h} -> {target}", {"ref": name}, hd, commit, vs, nvs,
                         error=f"need-bisection: the validator set changed too much to skip to height {target}")
            steps.append((trusted_h, target, "need-bisection"))
            mid = (trusted_h + target) // 2
            name, trusted_h, trusted_next = reach(name, trusted_h, trusted_next, mid)
            return reach(name, trusted_h, trusted_next, target)
        saved = f"b{target}"
        table.verify(f"skip {trusted_h} -> {target}", {"ref": name}, hd, commit, vs, nvs,
                     want=trusted_text(chain_id, genesis_hash, hd, chain.at(target)["hash"], nvs), save=saved)
        steps.append((trusted_h, target, "ok"))
        return saved, target, nvs

    tip_name, _, _ = reach("cp", cp, chain.parts(cp)[3], tip)
    if not any(s[2] == "need-bisection" for s in steps):
        raise Failed("the walk to the tip never needed a bisection")
    log(f"the walk to the tip: {steps}")

    # ----- state proofs against the tip's header -----
    table.comment("state proofs from the node's /proof routes, of the tip")
    trusted = {"ref": tip_name}
    header = compact(chain.parts(tip)[0])
    for label, p in proofs.items():
        text = compact(p)
        step = p["steps"][0]
        key = step["key"]
        if label in ("rich", "wasm"):
            want = compact(account_json(step["value"]))
            if label == "rich" and f'"balance":{RICH_UNITS},' not in want:
                raise Failed("the rich account's leaf does not hold its balance")
            fn, key_arg = "verify_account_proof", key
        elif label == "validator":
            want = compact(validator_json(step["value"]))
            fn, key_arg = "verify_validator_proof", key
        else:
            fn, key_arg = "verify_name_proof", bytes.fromhex(key).decode()
            want = "" if step["value"] is None else step["value"]
        table.add(f"a proof of {label}", fn, [trusted, header, key_arg, text], want=want)
        table.add(f"the proof of {label} with any digit changed", fn, [trusted, header, key_arg, text], mutate=3,
                  error=True)
    log(f"{table.count} cases written to {args.out}")


def add_args(ap):
    ap.add_argument("--out", required=True)
    ap.add_argument("--wallet-call", required=True)
    ap.add_argument("--wasm-call", required=True)
    ap.add_argument("--pkg", required=True)


if __name__ == "__main__":
    # The first of the programs given that exists (localnet's --program is the last one given).
    programs = [sys.argv[i + 1] for i, a in enumerate(sys.argv[:-1]) if a == "--program"]
    chosen = next((p for p in programs if os.path.exists(p)), programs[-1] if programs else None)
    if chosen is not None:
        sys.argv = [a for i, a in enumerate(sys.argv) if a != "--program" and (i == 0 or sys.argv[i - 1] != "--program")]
        sys.argv += ["--program", chosen]
    main(run, "the wallet module against a real local network whose validator set changes", add_args)
