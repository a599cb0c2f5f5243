"""Genesis records: reading the JSON form (object or positional array),
the genesis rules and the genesis hash."""
from .enc import Enc, sha3, ALG_ID, ALG_PUBKEY_LEN, address_from_pubkey

SUPPLY = 10**16
DEFAULT_DOWNTIME_WINDOW = 10000
GENESIS_TAG = b"QVL-GENESIS"

PARAM_FIELDS = ["block_time_ms", "epoch_ms", "unbonding_ms", "heartbeat_ms", "r_min", "downtime_window"]
VALIDATOR_FIELDS = ["name", "alg", "pubkey", "stake"]
ACCOUNT_FIELDS = ["address", "balance", "note"]
VESTING_FIELDS = ["address", "amount", "start_ms", "duration_ms", "note"]
GENESIS_FIELDS = ["chain_id", "genesis_time_ms", "params", "validators", "accounts", "vesting"]


def read_address(text):
    """The address JSON reader: trim, drop leading "0x" pairs, hex of 33 bytes."""
    t = text.strip()
    while t.startswith("0x"):
        t = t[2:]
    b = bytes.fromhex(t)
    assert len(b) == 33 and b[0] in (1, 2, 16)
    return b


def _record(v, fields, required):
    """Object or positional-array form -> dict of the known members."""
    if isinstance(v, list):
        assert required <= len(v) <= len(fields)
        return dict(zip(fields, v))
    assert isinstance(v, dict)
    out = {k: v[k] for k in fields if k in v}
    for k in fields[:required]:
        assert k in out, k
    return out


def read_genesis(doc):
    """Returns a normalised genesis: a dict with Python values (bytes for
    keys and addresses, 10000 filled in for a missing downtime_window)."""
    g = _record(doc, GENESIS_FIELDS, 5)
    p = _record(g["params"], PARAM_FIELDS, 5)
    p.setdefault("downtime_window", DEFAULT_DOWNTIME_WINDOW)
    vals = []
    for v in g["validators"]:
        v = _record(v, VALIDATOR_FIELDS, 4)
        assert v["alg"] in ALG_ID
        vals.append({"name": v["name"], "alg": v["alg"], "pubkey": bytes.fromhex(v["pubkey"]), "stake": v["stake"]})
    accs = []
    for a in g["accounts"]:
        a = _record(a, ACCOUNT_FIELDS, 3)
        accs.append({"address": read_address(a["address"]), "balance": a["balance"], "note": a["note"]})
    vest = []
    for e in g.get("vesting", []):
        e = _record(e, VESTING_FIELDS, 5)
        vest.append({"address": read_address(e["address"]), "amount": e["amount"], "start_ms": e["start_ms"],
                     "duration_ms": e["duration_ms"], "note": e["note"]})
    return {"chain_id": g["chain_id"], "genesis_time_ms": g["genesis_time_ms"], "params": p,
            "validators": vals, "accounts": accs, "vesting": vest}


def validate(g):
    """The first failing genesis rule's message, or None."""
    p = g["params"]
    if not g["validators"]:
        return "genesis needs at least one validator"
    alloc = 0
    for v in g["validators"]:
        if len(v["pubkey"]) != ALG_PUBKEY_LEN[v["alg"]]:
            return f"validator {v['name']} has a public key of the wrong length"
        if v["stake"] < p["r_min"]:
            return f"validator {v['name']} stake is below r_min"
        if v["stake"] == 0:
            return f"validator {v['name']} needs a positive stake"
        alloc += v["stake"]
    for a in g["accounts"]:
        alloc += a["balance"]
    for e in g["vesting"]:
        if e["duration_ms"] == 0:
            return f"vesting for {e['address'].hex()} needs a positive duration"
        alloc += e["amount"]
    if alloc > SUPPLY:
        return "genesis allocates more than the 100,000,000 coin cap"
    if p["block_time_ms"] == 0 or p["epoch_ms"] == 0 or p["heartbeat_ms"] < p["block_time_ms"]:
        return "epoch_ms and block_time_ms must be positive, and heartbeat_ms >= block_time_ms"
    if p["heartbeat_ms"] > 600_000:
        return "heartbeat_ms must not exceed the emission interval cap"
    if p["downtime_window"] < 20:
        return "downtime_window must be at least 20 blocks"
    seen = set()
    for v in g["validators"]:
        a = address_from_pubkey(v["alg"], v["pubkey"])
        if a in seen:
            return f"validator {v['name']} is listed twice (same key)"
        seen.add(a)
    return None


def genesis_bytes(g):
    p = g["params"]
    e = Enc(GENESIS_TAG).str(g["chain_id"]).u64(g["genesis_time_ms"])
    for f in PARAM_FIELDS:
        e.u64(p[f])
    e.u32(len(g["validators"]))
    for v in g["validators"]:
        e.str(v["name"]).u8(ALG_ID[v["alg"]]).bytes(v["pubkey"]).u64(v["stake"])
    e.u32(len(g["accounts"]))
    for a in g["accounts"]:
        e.addr(a["address"]).u64(a["balance"]).str(a["note"])
    e.u32(len(g["vesting"]))
    for x in g["vesting"]:
        e.addr(x["address"]).u64(x["amount"]).u64(x["start_ms"]).u64(x["duration_ms"]).str(x["note"])
    return e.done()


def genesis_hash(g):
    return sha3(genesis_bytes(g))


def params_json(p):
    """ChainParams JSON value in declaration order, downtime_window left out at 10000."""
    out = {f: p[f] for f in PARAM_FIELDS[:5]}
    if p["downtime_window"] != DEFAULT_DOWNTIME_WINDOW:
        out["downtime_window"] = p["downtime_window"]
    return out
