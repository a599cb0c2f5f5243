"""The ledger State: the first state from a genesis, the thirteen section
hashes and the state root, the supply invariant, and the state document."""
import json

from .enc import Enc, sha3, ZERO32, address_from_pubkey
from . import records as R
from . import valset as VS
from .genesis import validate, genesis_hash, params_json, read_address, SUPPLY, PARAM_FIELDS, DEFAULT_DOWNTIME_WINDOW

SCALE = 10**18
U128_MAX = (1 << 128) - 1


class Refused(Exception):
    pass


def empty_content():
    return {"accounts": {}, "validators": {}, "unbonding": {"next_id": 0, "entries": {}}, "pending": {},
            "next_pending_id": 1, "recoveries": {}, "reserve": 0, "base_fee": 10, "active": [], "prev_active": [],
            "schedule": [], "epoch": 0, "epoch_seed": ZERO32, "recent_faults": [], "punished": set(),
            "signing": [], "recovery_cooldowns": {}, "total_issued": 0, "total_fees_to_reserve": 0,
            "assets": {}, "htlcs": {}, "last_htlc_id": 0, "names": {}}


def account_keys_view(c):
    """Account keys in the form valset.key_matches takes."""
    out = {}
    for a, acct in c["accounts"].items():
        out[a] = "no_key" if acct["key"] is None else acct["key"]
    return out


def state_eligible(st):
    return VS.eligible(st["c"]["validators"], account_keys_view(st["c"]), st["params"]["r_min"])


def from_genesis(g):
    msg = validate(g)
    if msg is not None:
        raise Refused(msg)
    h = genesis_hash(g)
    c = empty_content()
    c["epoch_seed"] = h
    alloc = 0
    accts = c["accounts"]
    for a in g["accounts"]:
        acct = accts.setdefault(a["address"], R.new_account())
        acct["balance"] += a["balance"]
        alloc += a["balance"]
    for e in g["vesting"]:
        acct = accts.setdefault(e["address"], R.new_account())
        if acct["vesting"] is not None:
            raise Refused("an address can have only one vesting schedule")
        acct["balance"] += e["amount"]
        acct["vesting"] = (e["amount"], e["start_ms"], e["duration_ms"])
        alloc += e["amount"]
    for v in g["validators"]:
        addr = address_from_pubkey(v["alg"], v["pubkey"])
        c["validators"][addr] = R.new_validator(v["alg"], v["pubkey"], v["stake"])
        acct = accts.setdefault(addr, R.new_account())
        acct["key"] = (v["alg"], v["pubkey"])
        alloc += v["stake"]
    c["reserve"] = SUPPLY - alloc
    assert c["reserve"] >= 0
    st = {"chain_id": g["chain_id"], "genesis_hash": h, "genesis_time_ms": g["genesis_time_ms"],
          "params": dict(g["params"]), "height": 0, "last_block_hash": h,
          "last_timestamp_ms": g["genesis_time_ms"], "c": c}
    active = VS.first_active(state_eligible(st))
    if not active:
        raise Refused("genesis has no eligible validator (the active set would be empty)")
    c["active"] = active
    c["prev_active"] = list(active)
    c["schedule"] = VS.build_schedule(active, c["epoch_seed"])
    if not c["schedule"]:
        raise Refused("genesis proposer schedule is empty")
    msg = check_invariant(st)
    if msg is not None:
        raise Refused(msg)
    return st


# ---------------------------------------------------------------- sections

def tree_roots(c):
    return [
        R.map_root(4, [(a, R.account_leaf(v)) for a, v in c["accounts"].items()]),
        R.map_root(5, [(a, R.validator_leaf(v)) for a, v in c["validators"].items()]),
        R.map_root(6, [(R.u64key(i), R.unbonding_leaf(u)) for i, u in c["unbonding"]["entries"].items()]),
        R.map_root(7, [(R.u64key(i), R.pending_leaf(p)) for i, p in c["pending"].items()]),
        R.map_root(8, [(a, R.recovery_leaf(r)) for a, r in c["recoveries"].items()]),
        R.map_root(9, [(a, R.cooldown_leaf(x)) for a, x in c["recovery_cooldowns"].items()]),
        R.map_root(10, [(R.u64key(i), R.asset_leaf(x)) for i, x in c["assets"].items()]),
        R.map_root(11, [(R.u64key(i), R.htlc_leaf(x)) for i, x in c["htlcs"].items()]),
        R.map_root(12, [(n.encode("utf-8"), a) for n, a in c["names"].items()]),
    ]


def section_bytes(c):
    g = Enc(b"QVL-S-GLOBALS")
    for v in (c["reserve"], c["base_fee"], c["total_issued"], c["total_fees_to_reserve"], c["next_pending_id"],
              c["last_htlc_id"], c["unbonding"]["next_id"]):
        g.u64(v)
    g = g.done()
    assert len(g) == 69
    vs = Enc(b"QVL-S-VALSET").u64(c["epoch"]).h(c["epoch_seed"])
    for lst in (c["active"], c["prev_active"]):
        vs.u32(len(lst))
        for m in lst:
            R.enc_active(vs, m)
    vs = vs.addrs(c["schedule"]).done()
    sg = Enc(b"QVL-S-SIGNING").u32(len(c["signing"]))
    for s in c["signing"]:
        before = len(sg.buf)
        R.enc_signing(sg, s)
        assert len(sg.buf) - before == 68 + 41 * len(s["set"]) + 33 * len(s["signed"])
    sg = sg.done()
    ft = Enc(b"QVL-S-FAULTS").u32(len(c["recent_faults"]))
    for f in c["recent_faults"]:
        before = len(ft.buf)
        R.enc_fault(ft, f)
        assert len(ft.buf) - before == 73
    ft.u32(len(c["punished"]))
    for p in sorted(c["punished"]):
        before = len(ft.buf)
        R.enc_punished(ft, p)
        assert len(ft.buf) - before == 46
    return [g, vs, sg, ft.done()]


def sections(st):
    c = st["c"]
    return [sha3(b) for b in section_bytes(c)] + tree_roots(c)


def state_root_of(secs):
    e = Enc(b"QVL-STATE").u32(len(secs))
    for s in secs:
        e.h(s)
    b = e.done()
    assert len(b) == 13 + 32 * len(secs)
    return sha3(b)


def validator_set(st):
    vals = st["c"]["validators"]
    return [(a, w, vals[a]["alg"], vals[a]["pubkey"]) for a, w in st["c"]["active"]]


# ---------------------------------------------------------------- invariant

def validator_tracked(v):
    return v["stake"] + v["delegated"] + v["reward_pool"]


def check_invariant(st):
    c = st["c"]
    s = c["reserve"]
    s += sum(a["balance"] for a in c["accounts"].values())
    s += sum(validator_tracked(v) for v in c["validators"].values())
    s += sum(u["amount"] for u in c["unbonding"]["entries"].values())
    s += sum(R.pending_tracked(p) for p in c["pending"].values())
    s += sum(h["amount"] for h in c["htlcs"].values())
    if s != SUPPLY:
        return f"supply invariant broken: {s} != {SUPPLY}"
    for addr in sorted(c["validators"]):
        v = c["validators"][addr]
        t = sum(d[0] for d in v["delegators"].values())
        if t != v["delegator_shares"]:
            return f"delegator shares of {addr.hex()} do not add up"
        if t == 0 and v["delegated"] != 0:
            return f"delegated coins without shares at {addr.hex()}"
        if v["delegators"]:
            owed = 0
            for d in sorted(v["delegators"]):
                shares, index, _ = v["delegators"][d]
                diff = v["reward_index"] - index
                p = shares * diff if diff >= 0 else U128_MAX
                owed += min(p, U128_MAX) // SCALE
            if owed > v["reward_pool"]:
                return f"reward pool of {addr.hex()} cannot pay its delegators"
    held = {}
    for i in sorted(c["pending"]):
        act = c["pending"][i]["action"]
        if act["type"] in ("asset_transfer", "burn"):
            held[act["asset"]] = held.get(act["asset"], 0) + act["amount"]
    for i in sorted(c["assets"]):
        a = c["assets"][i]
        cc = sum(a["balances"].values()) + held.get(i, 0)
        if cc != a["supply"]:
            return f"asset {i} supply invariant broken: {cc} != {a['supply']}"
        if cc + a["burned"] != a["minted"]:
            return f"asset {i}: minted - burned != supply"
        if not a["powers"][0] and a["frozen"]:
            return f"asset {i} has frozen accounts without a freeze power"
    return None


# ---------------------------------------------------------------- document

def content_json(c):
    out = {
        "accounts": {a.hex(): R.account_json(c["accounts"][a]) for a in sorted(c["accounts"])},
        "validators": {a.hex(): R.validator_json(c["validators"][a]) for a in sorted(c["validators"])},
        "unbonding": {"next_id": c["unbonding"]["next_id"],
                      "entries": {str(i): R.unbonding_json(c["unbonding"]["entries"][i]) for i in sorted(c["unbonding"]["entries"])}},
        "pending": {str(i): R.pending_json(c["pending"][i]) for i in sorted(c["pending"])},
        "next_pending_id": c["next_pending_id"],
        "recoveries": {a.hex(): R.recovery_json(c["recoveries"][a]) for a in sorted(c["recoveries"])},
        "reserve": c["reserve"],
        "base_fee": c["base_fee"],
        "active": [R.active_json(m) for m in c["active"]],
        "prev_active": [R.active_json(m) for m in c["prev_active"]],
        "schedule": [a.hex() for a in c["schedule"]],
        "epoch": c["epoch"],
        "epoch_seed": c["epoch_seed"].hex(),
        "recent_faults": [R.fault_json(f) for f in c["recent_faults"]],
        "punished": [[a.hex(), h, r, R.VOTE_NAME[t]] for a, h, r, t in sorted(c["punished"])],
    }
    if c["signing"]:
        out["signing"] = [R.signing_json(s) for s in c["signing"]]
    out["recovery_cooldowns"] = {a.hex(): R.cooldown_json(c["recovery_cooldowns"][a]) for a in sorted(c["recovery_cooldowns"])}
    out["total_issued"] = c["total_issued"]
    out["total_fees_to_reserve"] = c["total_fees_to_reserve"]
    out["assets"] = {str(i): R.asset_json(c["assets"][i]) for i in sorted(c["assets"])}
    out["htlcs"] = {str(i): R.htlc_json(c["htlcs"][i]) for i in sorted(c["htlcs"])}
    out["last_htlc_id"] = c["last_htlc_id"]
    out["names"] = {n: c["names"][n].hex() for n in sorted(c["names"], key=lambda s: s.encode("utf-8"))}
    return out


def state_json(st):
    return {"chain_id": st["chain_id"], "genesis_hash": st["genesis_hash"].hex(),
            "genesis_time_ms": st["genesis_time_ms"], "params": params_json(st["params"]),
            "height": st["height"], "last_block_hash": st["last_block_hash"].hex(),
            "last_timestamp_ms": st["last_timestamp_ms"], "c": content_json(st["c"])}


def dumps(v):
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False)


def write_document(st):
    return dumps(state_json(st))


def read_document(j):
    cj = j["c"]
    c = {
        "accounts": {read_address(a): R.read_account(v) for a, v in cj["accounts"].items()},
        "validators": {read_address(a): R.read_validator(v) for a, v in cj["validators"].items()},
        "unbonding": {"next_id": cj["unbonding"]["next_id"],
                      "entries": {int(i): R.read_unbonding(u) for i, u in cj["unbonding"]["entries"].items()}},
        "pending": {int(i): R.read_pending(p) for i, p in cj["pending"].items()},
        "next_pending_id": cj["next_pending_id"],
        "recoveries": {read_address(a): R.read_recovery(v) for a, v in cj["recoveries"].items()},
        "reserve": cj["reserve"], "base_fee": cj["base_fee"],
        "active": [R.read_active(m) for m in cj["active"]],
        "prev_active": [R.read_active(m) for m in cj["prev_active"]],
        "schedule": [read_address(a) for a in cj["schedule"]],
        "epoch": cj["epoch"], "epoch_seed": bytes.fromhex(cj["epoch_seed"]),
        "recent_faults": [R.read_fault(f) for f in cj["recent_faults"]],
        "punished": {(read_address(a), h, r, R.VOTE_CODE[t]) for a, h, r, t in cj["punished"]},
        "signing": [R.read_signing(s) for s in cj.get("signing", [])],
        "recovery_cooldowns": {read_address(a): R.read_cooldown(v) for a, v in cj.get("recovery_cooldowns", {}).items()},
        "total_issued": cj["total_issued"], "total_fees_to_reserve": cj["total_fees_to_reserve"],
        "assets": {int(i): R.read_asset(v) for i, v in cj.get("assets", {}).items()},
        "htlcs": {int(i): R.read_htlc(v) for i, v in cj.get("htlcs", {}).items()},
        "last_htlc_id": cj.get("last_htlc_id", 0),
        "names": {n: read_address(a) for n, a in cj.get("names", {}).items()},
    }
    p = dict(j["params"])
    p.setdefault("downtime_window", DEFAULT_DOWNTIME_WINDOW)
    assert set(p) == set(PARAM_FIELDS)
    return {"chain_id": j["chain_id"], "genesis_hash": bytes.fromhex(j["genesis_hash"]),
            "genesis_time_ms": j["genesis_time_ms"], "params": p, "height": j["height"],
            "last_block_hash": bytes.fromhex(j["last_block_hash"]), "last_timestamp_ms": j["last_timestamp_ms"],
            "c": c}
