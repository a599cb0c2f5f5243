"""Golden vectors of the genesis file: its hash and its rules."""
import json

from . import fixtures as F
from .fixtures import COIN
from .genesis import read_genesis, validate, genesis_hash, SUPPLY


def J(v):
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False)


def ghash(doc):
    return genesis_hash(read_genesis(doc)).hex()


def vectors():
    out = []

    def hash_case(doc, expect=None):
        h = ghash(doc)
        if expect is not None:
            assert h == expect
        out.append(("genesis.hash", J(doc), h))
        return h

    base = F.one_validator_genesis()
    h0 = hash_case(base)
    from .genesis import genesis_bytes
    nb = len(base["chain_id"].encode())
    assert len(genesis_bytes(read_genesis(base))) == 11 + 4 + nb + 8 + 48 + 4 + (4 + 4 + 1 + 4 + 32 + 8) + 4 + 4

    # documented equalities
    g = F.clone(base); del g["vesting"]
    hash_case(g, h0)                                     # vesting left out = empty list
    g = F.clone(base); g["params"]["downtime_window"] = 10000
    hash_case(g, h0)                                     # the default written out
    g = F.clone(base); g["validators"][0]["pubkey"] = g["validators"][0]["pubkey"].upper()
    hash_case(g, h0)                                     # upper-case key hex
    g = {"note": {"a": [1, {"b": None}]}, "vesting": [], "validators": [dict(base["validators"][0], extra=[1, 2])],
         "accounts": [], "params": dict(reversed(list(base["params"].items())), comment="x"),
         "genesis_time_ms": base["genesis_time_ms"], "chain_id": base["chain_id"]}
    hash_case(g, h0)                                     # member order and unknown members
    g = [base["chain_id"], base["genesis_time_ms"], list(base["params"].values()),
         [list(base["validators"][0].values())], []]
    hash_case(g, h0)                                     # positional forms, five values each
    g = F.clone(base); g["params"]["downtime_window"] = 20
    assert hash_case(g) != h0

    mixed = F.mixed_genesis()
    hm = hash_case(mixed)
    g = F.clone(mixed); g["validators"][2]["name"] = "west"
    assert hash_case(g) != hm                            # a validator renamed
    g = F.clone(mixed); g["accounts"].reverse()
    assert hash_case(g) != hm                            # accounts reordered
    g = F.clone(mixed); g["vesting"][1]["note"] = ""
    assert hash_case(g) != hm                            # a note changed
    g = F.clone(mixed)
    for a in g["accounts"]:
        a["address"] = "0x" + a["address"].upper()
    hash_case(g, hm)                                     # address hex read leniently
    main = F.genesis([F.validator(f"op{i}", alg, f"main{i}", (10 + i) * 100_000 * COIN)
                      for i, alg in enumerate(["ml-dsa65", "ml-dsa44", "slh-dsa-sha2-128s", "slh-dsa-sha2-128s"])],
                     [F.account(F.account_addr("treasury"), 1_000_000 * COIN, "treasury")],
                     chain_id="quorveler-1", time_ms=1_767_225_600_000,
                     params={"block_time_ms": 2000, "heartbeat_ms": 30_000, "r_min": 10_000 * COIN,
                             "downtime_window": 43_200})
    hash_case(main)
    hash_case(F.genesis([F.validator("", "slh-dsa-sha2-128s", "empty", 1)], chain_id="",
                        params={"r_min": 0, "unbonding_ms": 0}, time_ms=0))

    # rules
    def rule(doc, msg):
        got = validate(read_genesis(doc))
        assert got == msg, (got, msg)
        out.append(("genesis.validate", J(doc), "ok" if msg is None else "error:" + msg))

    slh = "slh-dsa-sha2-128s"
    rule(base, None)
    rule(mixed, None)
    rule(main, None)
    # 1: no validators, whatever else is wrong
    rule(F.genesis([], [F.account(F.account_addr("x"), SUPPLY + 1)], params={"block_time_ms": 0, "downtime_window": 1}),
         "genesis needs at least one validator")
    # 2: per validator, length, then r_min, then positive stake; the first failing validator wins
    for alg, other in (("ml-dsa44", "ml-dsa65"), ("ml-dsa65", "ml-dsa44"), (slh, "ml-dsa44")):
        v = F.validator("bad key", alg, "k", COIN)
        v["pubkey"] = F.pubkey(other, "k").hex()
        rule(F.genesis([F.validator("good", slh, "g", COIN), v]), "validator bad key has a public key of the wrong length")
    v = F.validator("short", slh, "s", COIN); v["pubkey"] = v["pubkey"][:-2]
    rule(F.genesis([v]), "validator short has a public key of the wrong length")
    rule(F.genesis([F.validator("tiny", slh, "t", 0)], params={"r_min": 1000}), "validator tiny stake is below r_min")
    rule(F.genesis([F.validator("tiny", slh, "t", 0)], params={"r_min": 0}), "validator tiny needs a positive stake")
    rule(F.genesis([F.validator("low", slh, "l", COIN - 1)]), "validator low stake is below r_min")
    rule(F.genesis([F.validator("exact", slh, "e", COIN)]), None)
    wrong = F.validator("first", "ml-dsa44", "f", COIN); wrong["pubkey"] = F.pubkey(slh, "f").hex()
    rule(F.genesis([wrong, F.validator("second", slh, "s2", 1)]), "validator first has a public key of the wrong length")
    rule(F.genesis([F.validator("second", slh, "s2", 1), wrong]), "validator second stake is below r_min")
    # 4: vesting duration, reported before the cap
    odd = F.account_addr("odd")
    vz = F.vesting(odd, SUPPLY, 0, 0); vz["address"] = vz["address"].upper()
    rule(F.genesis([F.validator("v", slh, "v", COIN)], vest=[F.vesting(odd, 1, 0, 1), vz]),
         f"vesting for {odd.hex()} needs a positive duration")
    # 5: the cap, computed without overflow, reported before parameter faults
    cap_v = F.validator("v", slh, "v", COIN)
    rule(F.genesis([cap_v], [F.account(F.account_addr("a"), SUPPLY - 2 * COIN)], [F.vesting(odd, COIN, 5, 5)]), None)
    rule(F.genesis([cap_v], [F.account(F.account_addr("a"), SUPPLY - 2 * COIN + 1)], [F.vesting(odd, COIN, 5, 5)]),
         "genesis allocates more than the 100,000,000 coin cap")
    rule(F.genesis([cap_v], [F.account(F.account_addr("a"), 2**64 - 1), F.account(F.account_addr("b"), 2**64 - 1)],
                   params={"heartbeat_ms": 0}),
         "genesis allocates more than the 100,000,000 coin cap")
    # 6 to 8: parameters
    pm = "epoch_ms and block_time_ms must be positive, and heartbeat_ms >= block_time_ms"
    rule(F.genesis([cap_v], params={"block_time_ms": 0, "heartbeat_ms": 0}), pm)
    rule(F.genesis([cap_v], params={"epoch_ms": 0}), pm)
    rule(F.genesis([cap_v], params={"block_time_ms": 5000, "heartbeat_ms": 4999}), pm)
    rule(F.genesis([cap_v], params={"block_time_ms": 5000, "heartbeat_ms": 5000}), None)
    rule(F.genesis([cap_v], params={"heartbeat_ms": 600_000}), None)
    rule(F.genesis([cap_v], params={"heartbeat_ms": 600_001, "downtime_window": 19}),
         "heartbeat_ms must not exceed the emission interval cap")
    rule(F.genesis([cap_v], params={"downtime_window": 19}), "downtime_window must be at least 20 blocks")
    rule(F.genesis([cap_v], params={"downtime_window": 20}), None)
    # 9: the same key twice, named by the later validator, checked last
    twin = F.validator("twin", slh, "v", 2 * COIN)
    rule(F.genesis([cap_v, F.validator("other", slh, "o", COIN), twin]), "validator twin is listed twice (same key)")
    rule(F.genesis([cap_v, twin], params={"downtime_window": 19}), "downtime_window must be at least 20 blocks")
    up = dict(twin, pubkey=twin["pubkey"].upper())
    rule(F.genesis([cap_v, up]), "validator twin is listed twice (same key)")
    # the same key under another algorithm is another address (but then its length is wrong for ml-dsa)
    return out
