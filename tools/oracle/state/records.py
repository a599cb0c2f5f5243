"""Ledger records: leaf bytes, canonical encodings, JSON writers (state
document form, declaration order, zero values left out where the rules say)
and JSON readers of that form.

Internal forms (plain dicts and tuples):
  key            (alg, pubkey bytes)
  Account        dict balance, nonce, key|None, safety|None, last_active_ms,
                 window_start_ms, window_spent, vesting (total, start_ms,
                 duration_ms)|None, name|None
  Safety         dict guardians [addr], threshold, recovery_delay_ms,
                 vault_limit, vault_delay_ms, canceller addr|None,
                 heirs [(addr, share_bps)], inactivity_ms
  ValidatorInfo  dict of the 20 fields; delegators {addr: (shares, index, height)};
                 pending_commission (bps, effective_ms)|None
  Unbonding      dict address, amount, release_ms, validator|None, bonded_height
  Pending        dict account, execute_at_ms, action {"type": tag, members...}
  Recovery       dict new_key, approvals set, execute_at_ms|None
  Cooldown       dict until_ms, guardians set
  Asset          dict issuer, meta (name, symbol, decimals, url), powers
                 (freeze, clawback), counters, balances {addr: n}, frozen set
  Htlc           dict of the 7 fields
  SigningRecord  dict height, round, block_hash, reward, total, set [(addr, w)], signed set
  Fault          dict validator, time_ms, height, weight, total, bps
  punished entry (addr, height, round, vote code 1|2)
"""
from .enc import Enc, sha3, ZERO32, ALG_ID
from .genesis import read_address
from .smt import smt_path, root_of_set, update, root_hash

ID_ALG = {v: k for k, v in ALG_ID.items()}
VOTE_NAME = {1: "prevote", 2: "precommit"}
VOTE_CODE = {"prevote": 1, "precommit": 2}


# ---------------------------------------------------------------- map roots

def map_root(tag, entries):
    """Root of an authenticated map: entries is a list of (key bytes, leaf bytes).
    Built by one batch update from the empty tree and cross-checked against
    the canonical shape."""
    items = sorted((smt_path(tag, k), sha3(v)) for k, v in entries)
    assert len({p for p, _ in items}) == len(items)
    r = root_hash(update(None, 0, items))
    assert r == root_of_set(items)
    return r


def u64key(n):
    return n.to_bytes(8, "big")


# ---------------------------------------------------------------- encodings

def enc_key(e, key):
    alg, pk = key
    return e.u8(ALG_ID[alg]).bytes(pk)


def enc_safety(e, s):
    e.addrs(s["guardians"]).u32(s["threshold"]).u64(s["recovery_delay_ms"]).u64(s["vault_limit"])
    e.u64(s["vault_delay_ms"]).opt_addr(s["canceller"])
    e.u32(len(s["heirs"]))
    for a, bps in s["heirs"]:
        e.addr(a).u64(bps)
    return e.u64(s["inactivity_ms"])


def account_leaf(a):
    e = Enc().u64(a["balance"]).u64(a["nonce"])
    if a["key"] is None:
        e.u8(0)
    else:
        enc_key(e.u8(1), a["key"])
    if a["safety"] is None:
        e.u8(0)
    else:
        enc_safety(e.u8(1), a["safety"])
    e.u64(a["last_active_ms"]).u64(a["window_start_ms"]).u64(a["window_spent"])
    if a["vesting"] is None:
        e.u8(0)
    else:
        t, s, d = a["vesting"]
        e.u8(1).u64(t).u64(s).u64(d)
    if a["name"] is None:
        e.u8(0)
    else:
        e.u8(1).str(a["name"])
    return e.done()


def delegation_leaf(d):
    shares, index, height = d
    return Enc().u128(shares).u128(index).u64(height).done()


def delegations_root(v):
    return map_root(100, [(a, delegation_leaf(d)) for a, d in v["delegators"].items()])


def validator_leaf(v):
    e = Enc().u8(ALG_ID[v["alg"]]).bytes(v["pubkey"]).u64(v["stake"]).bool(v["jailed"])
    e.u64(v["signed_blocks"]).u64(v["since_height"]).u64(v["rewards_earned"]).u64(v["slashed"])
    e.u64(v["delegated"]).u128(v["delegator_shares"]).u128(v["reward_index"]).u64(v["reward_pool"])
    e.u64(v["commission_bps"])
    if v["pending_commission"] is None:
        e.u8(0)
    else:
        e.u8(1).u64(v["pending_commission"][0]).u64(v["pending_commission"][1])
    e.u64(v["key_replaced_at"]).bool(v["downtime_jailed"]).u64(v["window_expected"]).u64(v["window_signed"])
    e.u128(v["signed_weight"]).h(delegations_root(v))
    out = e.done()
    assert len(out) == 175 + len(v["pubkey"]) + (1 if v["pending_commission"] is None else 17)
    return out


def unbonding_leaf(u):
    out = Enc().addr(u["address"]).u64(u["amount"]).u64(u["release_ms"]).opt_addr(u["validator"]).u64(u["bonded_height"]).done()
    assert len(out) == (58 if u["validator"] is None else 91)
    return out


PENDING_VARIANTS = [
    ("transfer", [("to", "addr"), ("amount", "u64")]),
    ("set_safety", [("safety", "safety")]),
    ("asset_transfer", [("asset", "u64"), ("to", "addr"), ("amount", "u64")]),
    ("htlc_lock", [("recipient", "addr"), ("amount", "u64"), ("hash_sha256", "h"), ("timeout_ms", "u64")]),
    ("bond", [("amount", "u64")]),
    ("delegate", [("validator", "addr"), ("amount", "u64")]),
    ("mint", [("asset", "u64"), ("to", "addr"), ("amount", "u64")]),
    ("burn", [("asset", "u64"), ("amount", "u64")]),
    ("update_asset", [("asset", "u64"), ("renounce_freeze", "bool"), ("renounce_clawback", "bool"), ("mint_allowance", "opt_u64")]),
    ("unfreeze", [("asset", "u64"), ("account", "addr")]),
]
PENDING_INDEX = {name: i for i, (name, _) in enumerate(PENDING_VARIANTS)}
PENDING_FIXED_LEN = {"transfer": 83, "asset_transfer": 91, "htlc_lock": 123, "bond": 50, "delegate": 83,
                     "mint": 91, "burn": 58, "unfreeze": 83}


def pending_leaf(p):
    act = p["action"]
    t = act["type"]
    e = Enc().addr(p["account"]).u64(p["execute_at_ms"]).u8(PENDING_INDEX[t])
    for name, form in PENDING_VARIANTS[PENDING_INDEX[t]][1]:
        v = act.get(name)
        if form == "u64":
            e.u64(v)
        elif form == "addr":
            e.addr(v)
        elif form == "h":
            e.h(v)
        elif form == "bool":
            e.bool(v)
        elif form == "opt_u64":
            e.opt_u64(v)
        elif form == "safety":
            enc_safety(e, v)
    out = e.done()
    if t in PENDING_FIXED_LEN:
        assert len(out) == PENDING_FIXED_LEN[t]
    elif t == "update_asset":
        assert len(out) == (53 if act.get("mint_allowance") is None else 61)
    else:
        assert len(out) == 42 + len(enc_safety(Enc(), act["safety"]).done())
    return out


def pending_tracked(p):
    act = p["action"]
    return act["amount"] if act["type"] in ("transfer", "htlc_lock", "bond", "delegate") else 0


def recovery_leaf(r):
    e = enc_key(Enc(), r["new_key"]).addrs(sorted(r["approvals"])).opt_u64(r["execute_at_ms"])
    return e.done()


def cooldown_leaf(c):
    return Enc().u64(c["until_ms"]).addrs(sorted(c["guardians"])).done()


def asset_roots(a):
    balances = map_root(101, [(h, u64key(n)) for h, n in a["balances"].items()])
    frozen = map_root(102, [(h, b"") for h in a["frozen"]])
    return balances, frozen


def asset_leaf(a):
    name, symbol, decimals, url = a["meta"]
    balances, frozen = asset_roots(a)
    e = Enc().addr(a["issuer"]).str(name).str(symbol).u8(decimals).str(url)
    e.bool(a["powers"][0]).bool(a["powers"][1])
    for f in ("supply", "minted", "burned", "clawed_back", "created_height", "mint_allowance", "mint_spent", "mint_spent_ms"):
        e.u64(a[f])
    out = e.h(balances).h(frozen).done()
    assert len(out) == 176 + sum(len(x.encode()) for x in (name, symbol, url))
    return out


def htlc_leaf(h):
    out = (Enc().addr(h["sender"]).addr(h["recipient"]).u64(h["amount"]).h(h["hash_sha256"])
           .u64(h["timeout_ms"]).u64(h["created_ms"]).u64(h["created_height"]).done())
    assert len(out) == 130
    return out


def enc_active(e, pair):
    return e.addr(pair[0]).u64(pair[1])


def enc_signing(e, s):
    e.u64(s["height"]).u32(s["round"]).h(s["block_hash"]).u64(s["reward"]).u64(s["total"])
    e.u32(len(s["set"]))
    for m in s["set"]:
        enc_active(e, m)
    return e.addrs(sorted(s["signed"]))


def enc_fault(e, f):
    return e.addr(f["validator"]).u64(f["time_ms"]).u64(f["height"]).u64(f["weight"]).u64(f["total"]).u64(f["bps"])


def enc_punished(e, p):
    addr, height, rnd, vt = p
    assert vt in (1, 2)
    return e.addr(addr).u64(height).u32(rnd).u8(vt)


# ---------------------------------------------------------------- JSON writers
# Each returns a Python value whose dicts keep insertion (declaration) order.

def key_json(k):
    return {"alg": k[0], "pubkey": k[1].hex()}


def safety_json(s):
    return {"guardians": [a.hex() for a in s["guardians"]], "threshold": s["threshold"],
            "recovery_delay_ms": s["recovery_delay_ms"], "vault_limit": s["vault_limit"],
            "vault_delay_ms": s["vault_delay_ms"], "canceller": None if s["canceller"] is None else s["canceller"].hex(),
            "heirs": [{"address": a.hex(), "share_bps": b} for a, b in s["heirs"]], "inactivity_ms": s["inactivity_ms"]}


def account_json(a):
    out = {"balance": a["balance"], "nonce": a["nonce"],
           "key": None if a["key"] is None else key_json(a["key"]),
           "safety": None if a["safety"] is None else safety_json(a["safety"]),
           "last_active_ms": a["last_active_ms"], "window_start_ms": a["window_start_ms"],
           "window_spent": a["window_spent"],
           "vesting": None if a["vesting"] is None else dict(zip(("total", "start_ms", "duration_ms"), a["vesting"]))}
    if a["name"] is not None:
        out["name"] = a["name"]
    return out


def delegation_json(d):
    out = {"shares": d[0], "index": d[1]}
    if d[2] != 0:
        out["height"] = d[2]
    return out


def validator_json(v):
    out = {"alg": v["alg"], "pubkey": v["pubkey"].hex()}
    for f in ("stake", "jailed", "signed_blocks", "since_height", "rewards_earned", "slashed"):
        out[f] = v[f]
    for f in ("delegated", "delegator_shares"):
        if v[f]:
            out[f] = v[f]
    if v["delegators"]:
        out["delegators"] = {a.hex(): delegation_json(v["delegators"][a]) for a in sorted(v["delegators"])}
    for f in ("reward_index", "reward_pool", "commission_bps"):
        if v[f]:
            out[f] = v[f]
    if v["pending_commission"] is not None:
        out["pending_commission"] = list(v["pending_commission"])
    if v["key_replaced_at"]:
        out["key_replaced_at"] = v["key_replaced_at"]
    if v["downtime_jailed"]:
        out["downtime_jailed"] = True
    for f in ("window_expected", "window_signed", "signed_weight"):
        if v[f]:
            out[f] = v[f]
    return out


def unbonding_json(u):
    out = {"address": u["address"].hex(), "amount": u["amount"], "release_ms": u["release_ms"]}
    if u["validator"] is not None:
        out["validator"] = u["validator"].hex()
    if u["bonded_height"]:
        out["bonded_height"] = u["bonded_height"]
    return out


def action_json(act):
    t = act["type"]
    out = {"type": t}
    for name, form in PENDING_VARIANTS[PENDING_INDEX[t]][1]:
        v = act.get(name)
        if form in ("u64", "bool"):
            out[name] = v
        elif form in ("addr", "h"):
            out[name] = v.hex()
        elif form == "opt_u64":
            if v is not None:
                out[name] = v
        elif form == "safety":
            out[name] = safety_json(v)
    return out


def pending_json(p):
    return {"account": p["account"].hex(), "execute_at_ms": p["execute_at_ms"], "action": action_json(p["action"])}


def recovery_json(r):
    return {"new_key": key_json(r["new_key"]), "approvals": [a.hex() for a in sorted(r["approvals"])],
            "execute_at_ms": r["execute_at_ms"]}


def cooldown_json(c):
    return {"until_ms": c["until_ms"], "guardians": [a.hex() for a in sorted(c["guardians"])]}


def asset_json(a):
    name, symbol, decimals, url = a["meta"]
    out = {"issuer": a["issuer"].hex(), "meta": {"name": name, "symbol": symbol, "decimals": decimals, "url": url},
           "powers": {"freeze": a["powers"][0], "clawback": a["powers"][1]}}
    for f in ("supply", "minted", "burned", "clawed_back"):
        out[f] = a[f]
    out["balances"] = {h.hex(): a["balances"][h] for h in sorted(a["balances"])}
    out["frozen"] = [h.hex() for h in sorted(a["frozen"])]
    out["created_height"] = a["created_height"]
    for f in ("mint_allowance", "mint_spent", "mint_spent_ms"):
        if a[f]:
            out[f] = a[f]
    return out


def htlc_json(h):
    return {"sender": h["sender"].hex(), "recipient": h["recipient"].hex(), "amount": h["amount"],
            "hash_sha256": h["hash_sha256"].hex(), "timeout_ms": h["timeout_ms"], "created_ms": h["created_ms"],
            "created_height": h["created_height"]}


def active_json(pair):
    return {"address": pair[0].hex(), "weight": pair[1]}


def signing_json(s):
    return {"height": s["height"], "round": s["round"], "block_hash": s["block_hash"].hex(), "reward": s["reward"],
            "total": s["total"], "set": [active_json(m) for m in s["set"]], "signed": [a.hex() for a in sorted(s["signed"])]}


def fault_json(f):
    return {"validator": f["validator"].hex(), "time_ms": f["time_ms"], "height": f["height"], "weight": f["weight"],
            "total": f["total"], "bps": f["bps"]}


# ---------------------------------------------------------------- JSON readers
# Object form, as the writers above produce it (plus the optional members the
# rules let a reader default).

def read_key(j):
    return (j["alg"], bytes.fromhex(j["pubkey"]))


def read_safety(j):
    return {"guardians": [read_address(a) for a in j["guardians"]], "threshold": j["threshold"],
            "recovery_delay_ms": j["recovery_delay_ms"], "vault_limit": j["vault_limit"],
            "vault_delay_ms": j["vault_delay_ms"],
            "canceller": None if j.get("canceller") is None else read_address(j["canceller"]),
            "heirs": [(read_address(h["address"]), h["share_bps"]) for h in j["heirs"]], "inactivity_ms": j["inactivity_ms"]}


def read_account(j):
    v = j.get("vesting")
    return {"balance": j["balance"], "nonce": j["nonce"],
            "key": None if j.get("key") is None else read_key(j["key"]),
            "safety": None if j.get("safety") is None else read_safety(j["safety"]),
            "last_active_ms": j["last_active_ms"], "window_start_ms": j["window_start_ms"],
            "window_spent": j["window_spent"],
            "vesting": None if v is None else (v["total"], v["start_ms"], v["duration_ms"]),
            "name": j.get("name")}


def read_validator(j):
    pc = j.get("pending_commission")
    return {"alg": j["alg"], "pubkey": bytes.fromhex(j["pubkey"]), "stake": j["stake"], "jailed": j["jailed"],
            "signed_blocks": j["signed_blocks"], "since_height": j["since_height"],
            "rewards_earned": j["rewards_earned"], "slashed": j["slashed"],
            "delegated": j.get("delegated", 0), "delegator_shares": j.get("delegator_shares", 0),
            "delegators": {read_address(a): (d["shares"], d["index"], d.get("height", 0))
                           for a, d in j.get("delegators", {}).items()},
            "reward_index": j.get("reward_index", 0), "reward_pool": j.get("reward_pool", 0),
            "commission_bps": j.get("commission_bps", 0),
            "pending_commission": None if pc is None else (pc[0], pc[1]),
            "key_replaced_at": j.get("key_replaced_at", 0), "downtime_jailed": j.get("downtime_jailed", False),
            "window_expected": j.get("window_expected", 0), "window_signed": j.get("window_signed", 0),
            "signed_weight": j.get("signed_weight", 0)}


def read_unbonding(j):
    return {"address": read_address(j["address"]), "amount": j["amount"], "release_ms": j["release_ms"],
            "validator": None if j.get("validator") is None else read_address(j["validator"]),
            "bonded_height": j.get("bonded_height", 0)}


def read_action(j):
    t = j["type"]
    out = {"type": t}
    for name, form in PENDING_VARIANTS[PENDING_INDEX[t]][1]:
        if form in ("u64", "bool"):
            out[name] = j[name]
        elif form == "addr":
            out[name] = read_address(j[name])
        elif form == "h":
            out[name] = bytes.fromhex(j[name])
        elif form == "opt_u64":
            out[name] = j.get(name)
        elif form == "safety":
            out[name] = read_safety(j[name])
    return out


def read_pending(j):
    return {"account": read_address(j["account"]), "execute_at_ms": j["execute_at_ms"], "action": read_action(j["action"])}


def read_recovery(j):
    return {"new_key": read_key(j["new_key"]), "approvals": {read_address(a) for a in j["approvals"]},
            "execute_at_ms": j.get("execute_at_ms")}


def read_cooldown(j):
    return {"until_ms": j["until_ms"], "guardians": {read_address(a) for a in j["guardians"]}}


def read_asset(j):
    m, p = j["meta"], j["powers"]
    out = {"issuer": read_address(j["issuer"]), "meta": (m["name"], m["symbol"], m["decimals"], m["url"]),
           "powers": (p["freeze"], p["clawback"])}
    for f in ("supply", "minted", "burned", "clawed_back", "created_height"):
        out[f] = j[f]
    out["balances"] = {read_address(a): n for a, n in j["balances"].items()}
    out["frozen"] = {read_address(a) for a in j["frozen"]}
    for f in ("mint_allowance", "mint_spent", "mint_spent_ms"):
        out[f] = j.get(f, 0)
    return out


def read_htlc(j):
    return {"sender": read_address(j["sender"]), "recipient": read_address(j["recipient"]), "amount": j["amount"],
            "hash_sha256": bytes.fromhex(j["hash_sha256"]), "timeout_ms": j["timeout_ms"],
            "created_ms": j["created_ms"], "created_height": j["created_height"]}


def read_active(j):
    return (read_address(j["address"]), j["weight"])


def read_signing(j):
    return {"height": j["height"], "round": j["round"], "block_hash": bytes.fromhex(j["block_hash"]),
            "reward": j["reward"], "total": j["total"], "set": [read_active(m) for m in j["set"]],
            "signed": {read_address(a) for a in j["signed"]}}


def read_fault(j):
    return {"validator": read_address(j["validator"]), "time_ms": j["time_ms"], "height": j["height"],
            "weight": j["weight"], "total": j["total"], "bps": j["bps"]}


def new_validator(alg, pubkey, stake):
    return {"alg": alg, "pubkey": pubkey, "stake": stake, "jailed": False, "signed_blocks": 0, "since_height": 0,
            "rewards_earned": 0, "slashed": 0, "delegated": 0, "delegator_shares": 0, "delegators": {},
            "reward_index": 0, "reward_pool": 0, "commission_bps": 0, "pending_commission": None,
            "key_replaced_at": 0, "downtime_jailed": False, "window_expected": 0, "window_signed": 0,
            "signed_weight": 0}


def new_account():
    return {"balance": 0, "nonce": 0, "key": None, "safety": None, "last_active_ms": 0, "window_start_ms": 0,
            "window_spent": 0, "vesting": None, "name": None}
