"""Golden vectors of the ledger state: the first state from a genesis
(sections, root, active set, validator-set hash, state document), the
active-set rules, the proposer schedule, leaf bytes of every record, the
sections and supply invariant of a state document, and state proofs."""
import copy
import json

from . import fixtures as F
from . import ledger as L
from . import records as R
from . import valset as VS
from .enc import sha3, ZERO32, Enc, address_from_pubkey
from .fixtures import COIN
from .genesis import read_genesis, read_address, genesis_hash, SUPPLY
from .smt import smt_path, update, prove, fold_proof, root_hash


def J(v):
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False)


def secs_text(secs):
    return " ".join(s.hex() for s in secs)


# ---------------------------------------------------------------- genesis-built states

def genesis_cases():
    slh = "slh-dsa-sha2-128s"
    cases = []
    cases.append(("one validator", F.one_validator_genesis()))
    cases.append(("three algorithms, accounts and vesting", F.mixed_genesis()))
    cases.append(("four validators capped to 3,333", F.genesis(
        [F.validator(f"w{i}", slh, f"w{i}", s) for i, s in enumerate([1_000_000, 1_000_000, 1_000_000, 1])],
        params={"r_min": 1})))
    cases.append(("three unequal validators are not capped", F.genesis(
        [F.validator("big", slh, "b90", 90 * COIN), F.validator("s1", slh, "s5a", 5 * COIN),
         F.validator("s2", slh, "s5b", 5 * COIN)])))
    cases.append(("validators only", F.genesis(
        [F.validator("a", "ml-dsa44", "vo-a", 7 * COIN), F.validator("b", "ml-dsa65", "vo-b", 7 * COIN)])))
    alice = F.account_addr("exact")
    cases.append(("allocation of exactly the cap", F.genesis(
        [F.validator("v", slh, "cap", 10 * COIN)], [F.account(alice, SUPPLY - 10 * COIN - 1000)],
        [F.vesting(alice, 1000, 1, 2)])))
    v_alg, v_label = "ml-dsa44", "has-account"
    vaddr = F.addr_of(v_alg, v_label)
    cases.append(("validator with an account entry keeps its balance", F.genesis(
        [F.validator("funded", v_alg, v_label, 50 * COIN), F.validator("plain", slh, "plain", 40 * COIN)],
        [F.account(vaddr, 12 * COIN, "the validator's own account")],
        [F.vesting(vaddr, 3 * COIN, 0, 1000)])))
    # 25 validators: water-filling at 500 bps cuts the heavy ones
    cases.append(("twenty-five validators, three heavy ones capped at 500 bps", F.genesis(
        [F.validator(f"n{i}", slh, f"n25-{i}", (1000 if i < 3 else 10 + i) * COIN) for i in range(25)])))
    # 150 validators: 100 active, ties at the cut-off, three whales capped
    vals = []
    for i in range(150):
        alg = "ml-dsa44" if i % 15 == 0 else ("ml-dsa65" if i % 15 == 7 else slh)
        stake = (10**15 if i in (3, 77, 140) else (1 + i % 37) * 10**12)
        vals.append(F.validator(f"v{i:03d}", alg, f"v150-{i}", stake))
    cases.append(("150 validators, 100 active", F.genesis(vals, params={"r_min": 10**12})))
    return cases


DOCUMENT_CASES = ("one validator", "three algorithms, accounts and vesting", "four validators capped to 3,333",
                  "validators only", "validator with an account entry keeps its balance")


def genesis_state_vectors(out):
    for name, doc in genesis_cases():
        st = L.from_genesis(read_genesis(doc))
        secs = L.sections(st)
        root = L.state_root_of(secs)
        c = st["c"]
        # first-state facts
        h = genesis_hash(read_genesis(doc))
        assert st["last_block_hash"] == h and c["epoch_seed"] == h and c["base_fee"] == 10 and c["next_pending_id"] == 1
        assert c["prev_active"] == c["active"] and len(c["active"]) == min(len(doc["validators"]), 100)
        assert L.check_invariant(st) is None
        # the document reads back to the same sections
        text = L.write_document(st)
        back = L.read_document(json.loads(text))
        assert L.sections(back) == secs and L.write_document(back) == text
        if name == "four validators capped to 3,333":
            assert [w for _, w in c["active"]] == [3333, 3333, 3333, 1]
        if name == "three unequal validators are not capped":
            assert [w for _, w in c["active"]] == [90 * COIN, 5 * COIN, 5 * COIN]
        if name == "validators only":
            assert c["reserve"] == SUPPLY - 14 * COIN
        if name == "allocation of exactly the cap":
            assert c["reserve"] == 0
        if name == "three algorithms, accounts and vesting":
            a1, a3, dave = F.account_addr("alice"), F.account_addr("carol"), F.account_addr("dave")
            assert c["accounts"][a1]["balance"] == 12
            assert c["accounts"][a3]["balance"] == 1500 and c["accounts"][a3]["vesting"][0] == 1000
            assert c["accounts"][dave]["balance"] == 1000
            for v in doc["validators"]:
                a = address_from_pubkey(v["alg"], bytes.fromhex(v["pubkey"]))
                assert c["accounts"][a]["balance"] == 0 and c["accounts"][a]["key"] is not None
        if name == "validator with an account entry keeps its balance":
            a = F.addr_of("ml-dsa44", "has-account")
            assert c["accounts"][a]["balance"] == 15 * COIN and c["accounts"][a]["key"][0] == "ml-dsa44"
        if name.startswith("150"):
            assert len(c["validators"]) == 150 and len(c["active"]) == 100
            whales = [w for a, w in c["active"][:3]]
            assert len(set(whales)) == 1 and whales[0] < 10**15          # capped
            elig = L.state_eligible(st)
            cut = elig[99][1]
            assert elig[100][1] == cut, "the cut-off falls inside a group of equal stakes"
        if name.startswith("twenty-five"):
            assert c["active"][0][1] < 1000 * COIN
        d = J(doc)
        out.append(("state.sections", d, secs_text(secs)))
        out.append(("state.root", d, root.hex()))
        out.append(("state.active", d, J([R.active_json(m) for m in c["active"]])))
        out.append(("state.validators_hash", d, VS.validators_hash(L.validator_set(st)).hex()))
        if name in DOCUMENT_CASES:
            out.append(("state.document", d, text))
    # spellings that read to the same genesis build the same state
    base = F.one_validator_genesis()
    r0 = L.state_root_of(L.sections(L.from_genesis(read_genesis(base)))).hex()
    up = F.clone(base); up["validators"][0]["pubkey"] = up["validators"][0]["pubkey"].upper()
    dw = F.clone(base); dw["params"]["downtime_window"] = 10000
    nv = F.clone(base); del nv["vesting"]
    for doc in (up, dw, nv):
        assert L.state_root_of(L.sections(L.from_genesis(read_genesis(doc)))).hex() == r0
        out.append(("state.root", J(doc), r0))
    # the chain id is outside the root, but it enters the genesis hash, which seeds the schedule
    other = F.clone(base); other["chain_id"] = "qvl-oracle-2"
    s_other = L.sections(L.from_genesis(read_genesis(other)))
    s_base = L.sections(L.from_genesis(read_genesis(base)))
    assert s_other[0] == s_base[0] and s_other[1] != s_base[1] and s_other[2:] == s_base[2:]
    out.append(("state.sections", J(other), secs_text(s_other)))
    # failures
    base = F.one_validator_genesis()
    a = F.account_addr("twice")
    twice = F.genesis(base["validators"], vest=[F.vesting(a, 5, 0, 10), F.vesting(a, 5, 0, 10)])
    out.append(("state.sections", J(twice), "error:an address can have only one vesting schedule"))
    with_acct = F.genesis(base["validators"], [F.account(a, 1)], [F.vesting(a, 5, 0, 10), F.vesting(a, 6, 1, 10)])
    out.append(("state.root", J(with_acct), "error:an address can have only one vesting schedule"))
    bad = F.genesis([])
    out.append(("state.sections", J(bad), "error:genesis needs at least one validator"))
    for doc in (twice, with_acct, bad):
        try:
            L.from_genesis(read_genesis(doc))
            raise AssertionError("expected a refusal")
        except L.Refused:
            pass


# ---------------------------------------------------------------- active set and schedule

def cand(label, stake, delegated=0, jailed=False, key_replaced_at=0, account="same", alg="slh-dsa-sha2-128s",
         address=None):
    pk = F.pubkey(alg, "cand/" + label)
    addr = address or address_from_pubkey(alg, pk)
    if account == "same":
        acct = {"alg": alg, "pubkey": pk.hex()}
    elif account == "other_key":
        acct = {"alg": alg, "pubkey": F.pubkey(alg, "other/" + label).hex()}
    elif account == "other_alg":
        acct = {"alg": "ml-dsa44", "pubkey": pk.hex()}
    else:
        acct = account          # "none" or "no_key"
    return {"address": addr.hex(), "alg": alg, "pubkey": pk.hex(), "stake": stake, "delegated": delegated,
            "jailed": jailed, "key_replaced_at": key_replaced_at, "account": acct}


def cands_model(cands):
    vals, accts = {}, {}
    for c in cands:
        a = bytes.fromhex(c["address"])
        vals[a] = {"alg": c["alg"], "pubkey": bytes.fromhex(c["pubkey"]), "stake": c["stake"],
                   "delegated": c["delegated"], "jailed": c["jailed"], "key_replaced_at": c["key_replaced_at"]}
        acct = c["account"]
        if acct == "none":
            continue
        accts[a] = "no_key" if acct == "no_key" else (acct["alg"], bytes.fromhex(acct["pubkey"]))
    return vals, accts


def active_from_json(lst):
    return [(bytes.fromhex(m["address"]), m["weight"]) for m in lst]


def valset_vectors(out):
    # water-filling
    wf = [
        [], [5], [90, 5, 5], [70, 10, 10, 10], [1_000_000, 1_000_000, 1_000_000, 1],
        [10, 10, 10, 10], [100, 1, 1, 1, 1], [2**64 - 1, 2**64 - 1, 2**64 - 1, 2**64 - 1, 1],
        [1000] * 3 + [1] * 17, [1000] * 3 + [1] * 16, [50] + [1] * 19, [7, 3, 9, 1, 0, 4],
        [10**15] * 3 + [(1 + i % 37) * 10**12 for i in range(97)],
    ]
    for ws in wf:
        pairs = [(bytes([16]) + sha3(bytes([i])), w) for i, w in enumerate(ws)]
        VS.water_fill(pairs)
        got = [w for _, w in pairs]
        assert got == VS.water_fill_by_definition(ws), ws
        if ws == [90, 5, 5]:
            assert got == ws
        if ws == [70, 10, 10, 10]:
            assert got == [14, 10, 10, 10]
        if ws == [1_000_000, 1_000_000, 1_000_000, 1]:
            assert got == [3333, 3333, 3333, 1]
        out.append(("valset.water_fill", J({"weights": ws}), J(got)))

    # eligibility
    el = [cand("plain", 5 * COIN), cand("jailed", 9 * COIN, jailed=True), cand("nostake", 0, delegated=9 * COIN),
          cand("low", COIN - 1), cand("lowdel", COIN - 10, delegated=10), cand("replaced", 9 * COIN, key_replaced_at=7),
          cand("otherkey", 9 * COIN, account="other_key"), cand("otheralg", 9 * COIN, account="other_alg"),
          cand("noacct", 6 * COIN, account="none"), cand("nokey", 6 * COIN, account="no_key"),
          cand("tie-a", 5 * COIN), cand("tie-b", 3 * COIN, delegated=2 * COIN), cand("ml", 5 * COIN, alg="ml-dsa44")]
    vals, accts = cands_model(el)
    got = VS.eligible(vals, accts, COIN)
    assert len(got) == 7
    out.append(("valset.eligible", J({"r_min": COIN, "validators": el}), J([[a.hex(), w] for a, w in got])))
    got0 = VS.eligible(vals, accts, 0)
    out.append(("valset.eligible", J({"r_min": 0, "validators": el}), J([[a.hex(), w] for a, w in got0])))

    # next active set
    def next_case(r_min, active, cs, check=None):
        vals, accts = cands_model(cs)
        res = VS.next_active_set(active_from_json(active), VS.eligible(vals, accts, r_min))
        if check:
            check(res)
        out.append(("valset.next", J({"r_min": r_min, "active": active, "validators": cs}),
                    J([R.active_json(m) for m in res])))

    hundred = [cand(f"h{i}", 100) for i in range(100)]
    act100 = [R.active_json(m) for m in VS.to_set([(bytes.fromhex(c["address"]), 100) for c in hundred])]
    highest = max(bytes.fromhex(c["address"]) for c in hundred)

    def no_change(res):
        assert len(res) == 100 and all(w == 100 for _, w in res)

    def replaced(res):
        assert len(res) == 100 and highest not in {a for a, _ in res} and res[0][1] == 111

    next_case(1, act100, hundred + [cand("n110", 110)], no_change)
    next_case(1, act100, hundred + [cand("n111", 111)], replaced)
    next_case(1, [], hundred[:5] + [cand("first", 10**6)])              # no old set: first 100, water-filled
    # budget: displaced old weight must fit in a third of the old total
    big_old = [cand(f"b{i}", 1000) for i in range(100)]
    act_big = [R.active_json(m) for m in VS.to_set([(bytes.fromhex(c["address"]), 1000) for c in big_old])]
    def budget_spent(res):
        newcomers = {bytes.fromhex(cand(f"nb{i}", 0)["address"]) for i in range(40)}
        assert len(res) == 100 and sum(1 for a, _ in res if a in newcomers) == 33

    next_case(1, act_big, big_old + [cand(f"nb{i}", 5000 + i) for i in range(40)], budget_spent)
    # growth limit: every incumbent doubles its stake
    grow = [cand(f"g{i}", 2000 + 10 * i) for i in range(30)]
    act_grow = [R.active_json(m) for m in VS.to_set([(bytes.fromhex(c["address"]), 1000 + 5 * i) for i, c in enumerate(grow)])]

    def limited(res):
        old_total = sum(m["weight"] for m in act_grow)
        assert sum(w for _, w in res) <= old_total + old_total * 3333 // 10_000

    next_case(1, act_grow, grow, limited)
    # an incumbent that became ineligible drops out; a jailed newcomer never enters
    mix = [cand("m0", 500), cand("m1", 400, jailed=True), cand("m2", 300), cand("m3", 200, key_replaced_at=3),
           cand("m4", 900, jailed=True), cand("m5", 100)]
    act_mix = [R.active_json(m) for m in VS.to_set([(bytes.fromhex(mix[i]["address"]), w) for i, w in ((0, 500), (1, 400), (2, 300), (3, 200))])]
    next_case(1, act_mix, mix)

    # refresh of the current set
    rf = [cand("r0", 800), cand("r1", 200, delegated=50), cand("r2", 0, delegated=70), cand("r3", 900, key_replaced_at=1),
          cand("r4", 900, account="other_key"), cand("r5", 100, jailed=True), cand("r6", 300, account="none")]
    missing = address_from_pubkey("ml-dsa65", F.pubkey("ml-dsa65", "not a validator"))
    act_rf = [(bytes.fromhex(rf[0]["address"]), 500), (bytes.fromhex(rf[1]["address"]), 400),
              (bytes.fromhex(rf[2]["address"]), 300), (missing, 300), (bytes.fromhex(rf[3]["address"]), 200),
              (bytes.fromhex(rf[4]["address"]), 200), (bytes.fromhex(rf[5]["address"]), 100),
              (bytes.fromhex(rf[6]["address"]), 100)]
    act_rf = VS.to_set(act_rf)
    vals, accts = cands_model(rf)
    res = VS.refresh_active(act_rf, vals, accts)
    assert [w for _, w in res] == [500, 250, 100, 100]
    out.append(("valset.refresh", J({"active": [R.active_json(m) for m in act_rf], "validators": rf}),
                J([R.active_json(m) for m in res])))

    # seeded values
    seed = sha3(b"oracle seed")
    for s, i in ((ZERO32, 0), (ZERO32, 1), (seed, 0), (seed, 1), (seed, 99), (seed, 2**64 - 1), (b"\xff" * 32, 2**32)):
        v = VS.seeded(s, i)
        assert v == int.from_bytes(sha3(b"QVL-SHUFFLE" + s + i.to_bytes(8, "big"))[:8], "big")
        out.append(("state.seeded", J({"seed": s.hex(), "index": i}), str(v)))

    # schedules
    def sched_case(active, sd, check=None):
        sch = VS.build_schedule(active, sd)
        if check:
            check(sch)
        out.append(("schedule.build", J({"active": [R.active_json(m) for m in active], "seed": sd.hex()}),
                    J([a.hex() for a in sch])))

    A = [address_from_pubkey("slh-dsa-sha2-128s", F.pubkey("slh-dsa-sha2-128s", f"sched{i}")) for i in range(8)]
    def check(cond):
        def f(s):
            assert cond(s)
        return f

    sched_case([], seed, check(lambda s: s == []))
    sched_case([(A[0], 42)], seed, check(lambda s: len(s) == 1000 and set(s) == {A[0]}))

    def alternating(s):
        assert len(s) == 1000 and s.count(A[1]) == 500 and all(s[i] != s[i + 1] for i in range(999))

    two = VS.to_set([(A[1], 7), (A[2], 7)])
    sched_case(two, seed, alternating)
    sched_case(two, sha3(b"another seed"), alternating)
    sched_case(VS.to_set([(A[3], 5), (A[4], 5), (A[5], 5)]), seed, check(lambda s: len(s) == 999))
    sched_case(VS.to_set([(A[i], w) for i, w in enumerate([3333, 3333, 3333, 1])]), seed,
               check(lambda s: s.count(A[3]) == 1 and len(s) == 1000))
    sched_case(VS.to_set([(A[i], w) for i, w in enumerate([10**9, 10**9 - 1, 5, 4, 3, 2, 1, 10**6])]), ZERO32)
    sched_case(VS.to_set([(A[0], 1), (A[1], 1)]), seed)
    # the first schedule of a genesis equals build_schedule over its active set and the genesis hash
    g = read_genesis(F.mixed_genesis())
    st = L.from_genesis(g)
    assert VS.build_schedule(st["c"]["active"], genesis_hash(g)) == st["c"]["schedule"]
    sched_case(st["c"]["active"], genesis_hash(g))


# ---------------------------------------------------------------- a state with every table filled

def A_(label):
    return F.account_addr(label)


def rich_state():
    """A state document exercising every map, list and set; its supply adds up."""
    slh, m44, m65 = "slh-dsa-sha2-128s", "ml-dsa44", "ml-dsa65"
    c = L.empty_content()
    alice, bob, carol, dave, erin = (A_(x) for x in ("r-alice", "r-bob", "r-carol", "r-dave", "r-erin"))
    safety = {"guardians": [carol, bob, carol], "threshold": 2, "recovery_delay_ms": 86_400_000,
              "vault_limit": 50 * COIN, "vault_delay_ms": 3_600_000, "canceller": dave,
              "heirs": [(erin, 6000), (bob, 4000)], "inactivity_ms": 31_536_000_000}
    c["accounts"][alice] = dict(R.new_account(), balance=1_000 * COIN, nonce=17, key=(slh, F.pubkey(slh, "r-alice")),
                                safety=safety, last_active_ms=1_750_000_100_000, window_start_ms=1_750_000_000_000,
                                window_spent=3 * COIN, name="alice")
    c["accounts"][bob] = dict(R.new_account(), balance=250, vesting=(200, 1_750_000_000_000, 1000), name="")
    c["accounts"][carol] = dict(R.new_account(), balance=0)
    c["accounts"][dave] = dict(R.new_account(), balance=77, key=(m44, F.pubkey(m44, "r-dave")),
                               safety=dict(safety, guardians=[], heirs=[], canceller=None, threshold=0))
    vkeys = [(slh, "rv0"), (m65, "rv1"), (slh, "rv2")]
    vaddrs = [F.addr_of(a, l) for a, l in vkeys]
    v0 = dict(R.new_validator(slh, F.pubkey(slh, "rv0"), 500_000 * COIN))
    v0.update(delegated=1000 * COIN, delegator_shares=10**20,
              delegators={alice: (4 * 10**19, 2**64, 12), bob: (6 * 10**19, 2**64 + 1, 0)},
              reward_index=2**64 + 3, reward_pool=400, commission_bps=500, pending_commission=(900, 1_760_000_000_000),
              signed_blocks=1234, since_height=3, rewards_earned=99 * COIN, window_expected=40, window_signed=38,
              signed_weight=2**64 + 12345)
    v1 = dict(R.new_validator(m65, F.pubkey(m65, "rv1"), 300_000 * COIN))
    v1.update(jailed=True, downtime_jailed=True, slashed=30 * COIN, key_replaced_at=88)
    v2 = dict(R.new_validator(slh, F.pubkey(slh, "rv2"), 200_000 * COIN))
    v2.update(delegated=5, delegator_shares=5, delegators={carol: (5, 0, 0)}, reward_index=0, reward_pool=0)
    for a, v in zip(vaddrs, (v0, v1, v2)):
        c["validators"][a] = v
    c["unbonding"] = {"next_id": 11, "entries": {
        9: {"address": vaddrs[0], "amount": 20 * COIN, "release_ms": 1_750_086_400_000, "validator": None, "bonded_height": 0},
        10: {"address": alice, "amount": 5 * COIN, "release_ms": 1_750_090_000_000, "validator": vaddrs[0], "bonded_height": 12},
        2: {"address": bob, "amount": 0, "release_ms": 1, "validator": vaddrs[2], "bonded_height": 0}}}
    c["pending"] = {
        2: {"account": alice, "execute_at_ms": 1_750_003_600_000, "action": {"type": "transfer", "to": bob, "amount": 30 * COIN}},
        9: {"account": alice, "execute_at_ms": 1_750_003_600_001, "action": {"type": "set_safety", "safety": safety}},
        10: {"account": alice, "execute_at_ms": 5, "action": {"type": "asset_transfer", "asset": 1, "to": carol, "amount": 300}},
        11: {"account": bob, "execute_at_ms": 6, "action": {"type": "htlc_lock", "recipient": carol, "amount": 7,
                                                             "hash_sha256": sha3(b"lock"), "timeout_ms": 99}},
        12: {"account": dave, "execute_at_ms": 7, "action": {"type": "bond", "amount": 5}},
        13: {"account": dave, "execute_at_ms": 8, "action": {"type": "delegate", "validator": vaddrs[0], "amount": 11}},
        14: {"account": alice, "execute_at_ms": 9, "action": {"type": "mint", "asset": 1, "to": alice, "amount": 1000}},
        15: {"account": alice, "execute_at_ms": 10, "action": {"type": "burn", "asset": 2, "amount": 40}},
        16: {"account": alice, "execute_at_ms": 11, "action": {"type": "update_asset", "asset": 1, "renounce_freeze": False,
                                                                "renounce_clawback": True, "mint_allowance": None}},
        17: {"account": alice, "execute_at_ms": 12, "action": {"type": "update_asset", "asset": 2, "renounce_freeze": True,
                                                                "renounce_clawback": False, "mint_allowance": 0}},
        18: {"account": alice, "execute_at_ms": 13, "action": {"type": "unfreeze", "asset": 2, "account": bob}},
    }
    c["next_pending_id"] = 19
    c["recoveries"] = {
        alice: {"new_key": (slh, F.pubkey(slh, "r-alice-new")), "approvals": {carol, bob}, "execute_at_ms": 1_750_100_000_000},
        dave: {"new_key": (m44, F.pubkey(m44, "r-dave-new")), "approvals": {carol}, "execute_at_ms": None}}
    c["recovery_cooldowns"] = {alice: {"until_ms": 1_750_200_000_000, "guardians": {bob, carol}},
                               dave: {"until_ms": 3, "guardians": set()}}
    c["base_fee"] = 12
    c["active"] = VS.to_set([(vaddrs[0], 3000), (vaddrs[2], 2000), (vaddrs[1], 1000)])
    c["prev_active"] = VS.to_set([(vaddrs[0], 3000), (vaddrs[1], 2000)])
    c["epoch"] = 4
    c["epoch_seed"] = sha3(b"epoch 4 seed")
    c["schedule"] = [vaddrs[0], vaddrs[2], vaddrs[0], vaddrs[1], vaddrs[0]]   # a list is hashed as it stands
    c["recent_faults"] = [
        {"validator": vaddrs[1], "time_ms": 1_750_000_500_000, "height": 40, "weight": 2000, "total": 5000, "bps": 1200},
        {"validator": vaddrs[2], "time_ms": 1_750_000_600_000, "height": 44, "weight": 0, "total": 1, "bps": 0}]
    c["punished"] = {(vaddrs[1], 40, 2, 2), (vaddrs[1], 40, 2, 1), (vaddrs[1], 39, 7, 2), (vaddrs[2], 44, 0, 1)}
    c["signing"] = [
        {"height": 50, "round": 0, "block_hash": sha3(b"block 50"), "reward": 1000, "total": 5000,
         "set": list(c["prev_active"]), "signed": {vaddrs[1], vaddrs[0]}},
        {"height": 51, "round": 3, "block_hash": sha3(b"block 51"), "reward": 0, "total": 0, "set": [], "signed": set()}]
    c["total_issued"] = 123 * COIN
    c["total_fees_to_reserve"] = 45 * COIN
    c["assets"] = {
        1: {"issuer": alice, "meta": ("Gold", "GLD", 2, "https://example.org/g\u00f6ld"), "powers": (True, True),
            "supply": 1000, "minted": 1200, "burned": 200, "clawed_back": 50,
            "balances": {bob: 600, carol: 100}, "frozen": {carol}, "created_height": 20,
            "mint_allowance": 5000, "mint_spent": 1000, "mint_spent_ms": 1_750_000_000_000},
        2: {"issuer": bob, "meta": ("Pt", "P", 0, ""), "powers": (False, False), "supply": 90, "minted": 90, "burned": 0,
            "clawed_back": 0, "balances": {alice: 50}, "frozen": set(), "created_height": 21,
            "mint_allowance": 0, "mint_spent": 0, "mint_spent_ms": 0}}
    c["htlcs"] = {3: {"sender": alice, "recipient": bob, "amount": 2 * COIN, "hash_sha256": sha3(b"preimage hash"),
                      "timeout_ms": 1_750_600_000_000, "created_ms": 1_750_000_000_000, "created_height": 25},
                  1: {"sender": bob, "recipient": carol, "amount": 1, "hash_sha256": ZERO32, "timeout_ms": 0,
                      "created_ms": 0, "created_height": 0}}
    c["last_htlc_id"] = 3
    c["names"] = {"alice": alice, "abd": bob, "zed9": carol, "abc": dave}
    st = {"chain_id": "qvl-rich", "genesis_hash": sha3(b"rich genesis"), "genesis_time_ms": 1_749_000_000_000,
          "params": dict(F.BASE_PARAMS, downtime_window=500), "height": 52, "last_block_hash": sha3(b"block 52"),
          "last_timestamp_ms": 1_750_000_700_000, "c": c}
    c["reserve"] = 0
    c["reserve"] = SUPPLY - supply_sum(st)
    assert c["reserve"] > 0 and L.check_invariant(st) is None
    return st, vaddrs, (alice, bob, carol, dave, erin)


def supply_sum(st):
    c = st["c"]
    return (sum(a["balance"] for a in c["accounts"].values())
            + sum(L.validator_tracked(v) for v in c["validators"].values())
            + sum(u["amount"] for u in c["unbonding"]["entries"].values())
            + sum(R.pending_tracked(p) for p in c["pending"].values())
            + sum(h["amount"] for h in c["htlcs"].values()))


def document_vectors(out):
    st, vaddrs, (alice, bob, carol, dave, erin) = rich_state()
    text = L.write_document(st)
    back = L.read_document(json.loads(text))
    secs = L.sections(st)
    assert L.sections(back) == secs and L.write_document(back) == text
    out.append(("state.doc_sections", text, secs_text(secs)))
    out.append(("state.doc_root", text, L.state_root_of(secs).hex()))
    # outside the root: chain id, height, last block, last time
    moved = json.loads(text)
    moved.update(chain_id="other", height=99, last_block_hash="ab" * 32, last_timestamp_ms=1)
    assert L.sections(L.read_document(moved)) == secs
    out.append(("state.doc_root", J(moved), L.state_root_of(secs).hex()))
    # inside the root: the queue's next_id moves section 0 only
    nid = json.loads(text)
    nid["c"]["unbonding"]["next_id"] = 12
    s2 = L.sections(L.read_document(nid))
    assert s2[0] != secs[0] and s2[1:] == secs[1:]
    out.append(("state.doc_sections", J(nid), secs_text(s2)))
    # active list order is committed
    swapped = json.loads(text)
    swapped["c"]["active"].reverse()
    s3 = L.sections(L.read_document(swapped))
    assert s3[1] != secs[1]
    out.append(("state.doc_sections", J(swapped), secs_text(s3)))
    # punished order in the document does not matter; hashes in upper case read the same
    shuffled = json.loads(text)
    shuffled["c"]["punished"].reverse()
    shuffled["c"]["epoch_seed"] = shuffled["c"]["epoch_seed"].upper()
    assert L.sections(L.read_document(shuffled)) == secs
    out.append(("state.doc_sections", J(shuffled), secs_text(secs)))
    # a document with the defaulted members left out
    g = read_genesis(F.mixed_genesis())
    first = L.from_genesis(g)
    fd = json.loads(L.write_document(first))
    for k in ("recovery_cooldowns", "assets", "htlcs", "last_htlc_id", "names"):
        del fd["c"][k]
    out.append(("state.doc_sections", J(fd), secs_text(L.sections(first))))
    # empty sections
    empty = L.empty_content()
    b = L.section_bytes(empty)
    assert sha3(b[2]) == sha3(b"QVL-S-SIGNING" + bytes(4)) and sha3(b[3]) == sha3(b"QVL-S-FAULTS" + bytes(8))
    assert L.state_root_of([]) == sha3(b"QVL-STATE" + bytes(4))

    # state_root_of over any list
    for lst in ([], [ZERO32], secs, secs + [sha3(b"extra")]):
        out.append(("state.root_of", J({"sections": [s.hex() for s in lst]}), L.state_root_of(lst).hex()))

    # supply invariant
    def inv(doc, msg):
        got = L.check_invariant(L.read_document(doc))
        assert got == msg, (got, msg)
        out.append(("state.check_invariant", J(doc), "ok" if msg is None else "error:" + msg))

    base = json.loads(text)
    inv(base, None)
    inv(fd | {}, None)
    d = copy.deepcopy(base); d["c"]["reserve"] -= 1
    inv(d, "supply invariant broken: 9999999999999999 != 10000000000000000")
    d = copy.deepcopy(base); d["c"]["reserve"] += 2**64 - 1 - d["c"]["reserve"]
    inv(d, f"supply invariant broken: {SUPPLY - base['c']['reserve'] + 2**64 - 1} != {SUPPLY}")
    v0h, v1h, v2h = (a.hex() for a in vaddrs)
    d = copy.deepcopy(base); d["c"]["validators"][v0h]["delegator_shares"] += 1
    inv(d, f"delegator shares of {v0h} do not add up")
    d = copy.deepcopy(base)
    v = d["c"]["validators"][v1h]; v["delegated"] = 5; d["c"]["reserve"] -= 5
    inv(d, f"delegated coins without shares at {v1h}")
    # owed by v0: 4e19 * 3 / 1e18 + 6e19 * 2 / 1e18 = 120 + 120 = 240 <= 400
    d = copy.deepcopy(base)
    d["c"]["validators"][v0h]["reward_pool"] = 239; d["c"]["reserve"] += 161
    inv(d, f"reward pool of {v0h} cannot pay its delegators")
    d["c"]["validators"][v0h]["reward_pool"] = 240; d["c"]["reserve"] -= 1
    inv(d, None)
    d = copy.deepcopy(base)       # index above reward_index: the product is taken as 2^128 - 1
    d["c"]["validators"][v2h]["delegators"][carol.hex()]["index"] = 1
    inv(d, f"reward pool of {v2h} cannot pay its delegators")
    d = copy.deepcopy(base)       # several faults: the first in the order is reported
    d["c"]["validators"][v2h]["delegator_shares"] = 6
    d["c"]["assets"]["2"]["minted"] = 91
    inv(d, f"delegator shares of {v2h} do not add up")
    d = copy.deepcopy(base); d["c"]["assets"]["1"]["supply"] = 1001; d["c"]["assets"]["1"]["minted"] = 1201
    inv(d, "asset 1 supply invariant broken: 1000 != 1001")
    d = copy.deepcopy(base); del d["c"]["pending"]["10"]
    inv(d, "asset 1 supply invariant broken: 700 != 1000")
    d = copy.deepcopy(base); d["c"]["assets"]["2"]["minted"] = 91
    inv(d, "asset 2: minted - burned != supply")
    d = copy.deepcopy(base); d["c"]["assets"]["2"]["frozen"] = [carol.hex()]
    inv(d, "asset 2 has frozen accounts without a freeze power")
    d = copy.deepcopy(base); del d["c"]["pending"]["15"]
    d["c"]["assets"]["2"]["balances"][alice.hex()] = 90
    inv(d, None)

    # proofs
    prove_vectors(out, st, text, vaddrs, (alice, bob, carol, dave, erin))
    return st, vaddrs, (alice, bob, carol, dave, erin)


# ---------------------------------------------------------------- proofs

def map_tree(tag, entries):
    items = sorted((smt_path(tag, k), sha3(v)) for k, v in entries)
    return update(None, 0, items)


def step(tag, entries, key):
    tree = map_tree(tag, list(entries.items()))
    path = smt_path(tag, key)
    sibs, lf = prove(tree, path)
    assert fold_proof(path, sibs, lf) == root_hash(tree)
    value = entries.get(key)
    if value is not None:
        assert lf == (path, sha3(value))
    return {"key": key.hex(), "proof": {"leaf": None if lf is None else {"path": lf[0].hex(), "value_hash": lf[1].hex()},
                                        "siblings": [s.hex() for s in sibs]},
            "tree": tag, "value": None if value is None else value.hex()}, root_hash(tree)


def state_proof(st, steps):
    secs = L.sections(st)
    return {"block_hash": st["last_block_hash"].hex(), "height": st["height"], "sections": [s.hex() for s in secs],
            "state_root": L.state_root_of(secs).hex(), "steps": steps}


def prove_vectors(out, st, text, vaddrs, people):
    alice, bob, carol, dave, erin = people
    c = st["c"]
    secs = L.sections(st)
    accounts = {a: R.account_leaf(v) for a, v in c["accounts"].items()}
    validators = {a: R.validator_leaf(v) for a, v in c["validators"].items()}
    names = {n.encode(): a for n, a in c["names"].items()}
    assets = {R.u64key(i): R.asset_leaf(a) for i, a in c["assets"].items()}
    doc = json.loads(text)

    def add(op, extra, steps):
        out.append((op, J(dict({"state": doc}, **extra)), J(state_proof(st, steps))))

    for who in (alice, erin):
        s, r = step(4, accounts, who)
        assert r == secs[4]
        add("state.prove_account", {"address": who.hex()}, [s])
    for who in (vaddrs[1], alice):
        s, r = step(5, validators, who)
        assert r == secs[5]
        add("state.prove_validator", {"address": who.hex()}, [s])
    for n in ("abc", "nobody"):
        s, r = step(12, names, n.encode())
        assert r == secs[12]
        add("state.prove_name", {"name": n}, [s])
    for asset, holder in ((1, bob), (1, alice), (7, bob)):
        s1, r = step(10, assets, R.u64key(asset))
        assert r == secs[10]
        steps = [s1]
        if asset in c["assets"]:
            bal = {h: R.u64key(n) for h, n in c["assets"][asset]["balances"].items()}
            s2, r2 = step(101, bal, holder)
            assert r2 == R.asset_roots(c["assets"][asset])[0]
            steps.append(s2)
        add("state.prove_asset_balance", {"asset": asset, "holder": holder.hex()}, steps)
    # a state with one account: its proof has no siblings
    g = read_genesis(F.genesis([F.validator("solo", "slh-dsa-sha2-128s", "proof-solo", COIN)]))
    first = L.from_genesis(g)
    only = {a: R.account_leaf(v) for a, v in first["c"]["accounts"].items()}
    (addr,) = only
    s, r = step(4, only, addr)
    assert s["proof"]["siblings"] == [] and r == L.sections(first)[4]
    out.append(("state.prove_account", J({"state": json.loads(L.write_document(first)), "address": addr.hex()}),
                J(state_proof(first, [s]))))


# ---------------------------------------------------------------- leaf bytes

def leaf_vectors(out, st, vaddrs, people):
    alice, bob, carol, dave, erin = people
    c = st["c"]
    slh, m44, m65 = "slh-dsa-sha2-128s", "ml-dsa44", "ml-dsa65"

    def add(op, value_json, leaf, size=None):
        if size is not None:
            assert len(leaf) == size, (op, len(leaf), size)
        out.append((op, J(value_json), leaf.hex()))

    # accounts
    plain = R.new_account()
    add("leaf.account", R.account_json(dict(plain, balance=COIN)), R.account_leaf(dict(plain, balance=COIN)), 44)
    vest = dict(plain, balance=1500, vesting=(1000, 10_000, 1000))
    add("leaf.account", R.account_json(vest), R.account_leaf(vest), 68)
    named = dict(plain, name="abc")
    add("leaf.account", R.account_json(named), R.account_leaf(named), 51)
    noname, emptyname = plain, dict(plain, name="")
    assert R.account_leaf(noname) != R.account_leaf(emptyname) and len(R.account_leaf(emptyname)) == 48
    add("leaf.account", R.account_json(emptyname), R.account_leaf(emptyname), 48)
    for a in (alice, dave):
        add("leaf.account", R.account_json(c["accounts"][a]), R.account_leaf(c["accounts"][a]))
    k44 = dict(plain, key=(m44, F.pubkey(m44, "leaf")))
    leaf44 = R.account_leaf(k44)
    assert leaf44[17:22] == bytes.fromhex("0100000520")
    add("leaf.account", R.account_json(k44), leaf44, 44 + 1 + 4 + 1312)

    # validators: 208 / 1,488 / 2,128 bytes, 16 more with a pending commission
    for alg, size in ((slh, 208), (m44, 1488), (m65, 2128)):
        v = R.new_validator(alg, F.pubkey(alg, "leafv"), 10 * COIN)
        add("leaf.validator", R.validator_json(v), R.validator_leaf(v), size)
        assert list(R.validator_json(v)) == ["alg", "pubkey", "stake", "jailed", "signed_blocks", "since_height",
                                            "rewards_earned", "slashed"]
        assert R.validator_leaf(v)[-32:] == ZERO32
        vp = dict(v, pending_commission=(700, 123))
        lp = R.validator_leaf(vp)
        assert lp[101 + len(v["pubkey"]) + 1] == 1
        add("leaf.validator", R.validator_json(vp), lp, size + 16)
    for a in vaddrs:
        add("leaf.validator", R.validator_json(c["validators"][a]), R.validator_leaf(c["validators"][a]))
    v0 = c["validators"][vaddrs[0]]
    changed = copy.deepcopy(v0)
    changed["delegators"][bob] = (6 * 10**19, 2**64 + 1, 1)
    assert R.validator_leaf(changed) != R.validator_leaf(v0)
    add("leaf.validator", R.validator_json(changed), R.validator_leaf(changed))
    for d in ((10**20, 5 * 10**17, 12), (2**128 - 1, 0, 0), (0, 0, 2**64 - 1)):
        add("leaf.delegation", R.delegation_json(d), R.delegation_leaf(d), 40)

    # unbonding: 58 / 91 bytes
    for u in c["unbonding"]["entries"].values():
        add("leaf.unbonding", R.unbonding_json(u), R.unbonding_leaf(u), 58 if u["validator"] is None else 91)

    # delayed actions of every variant
    for i in sorted(c["pending"]):
        p = c["pending"][i]
        add("leaf.pending", R.pending_json(p), R.pending_leaf(p))
    bond = {"account": alice, "execute_at_ms": 1234, "action": {"type": "bond", "amount": 5}}
    lb = R.pending_leaf(bond)
    assert lb == alice + (1234).to_bytes(8, "big") + b"\x04" + (5).to_bytes(8, "big")
    add("leaf.pending", R.pending_json(bond), lb, 50)

    # recoveries and cool-downs
    rec = {"new_key": (slh, F.pubkey(slh, "rec")), "approvals": {bob}, "execute_at_ms": None}
    add("leaf.recovery", R.recovery_json(rec), R.recovery_leaf(rec), 75)
    rec2 = dict(rec, execute_at_ms=99)
    add("leaf.recovery", R.recovery_json(rec2), R.recovery_leaf(rec2), 83)
    for r in c["recoveries"].values():
        add("leaf.recovery", R.recovery_json(r), R.recovery_leaf(r))
    cd = {"until_ms": 5, "guardians": set()}
    add("leaf.cooldown", R.cooldown_json(cd), R.cooldown_leaf(cd), 12)
    for x in c["recovery_cooldowns"].values():
        add("leaf.cooldown", R.cooldown_json(x), R.cooldown_leaf(x))

    # assets and contracts
    bare = {"issuer": alice, "meta": ("Gold", "GLD", 2, ""), "powers": (True, False), "supply": 0, "minted": 0,
            "burned": 0, "clawed_back": 0, "balances": {}, "frozen": set(), "created_height": 7,
            "mint_allowance": 0, "mint_spent": 0, "mint_spent_ms": 0}
    lbare = R.asset_leaf(bare)
    assert lbare[-64:] == bytes(64) and len(R.asset_json(bare)) == 10
    add("leaf.asset", R.asset_json(bare), lbare, 183)
    for i in sorted(c["assets"]):
        add("leaf.asset", R.asset_json(c["assets"][i]), R.asset_leaf(c["assets"][i]))
    one_more = copy.deepcopy(c["assets"][1])
    one_more["balances"][bob] += 1
    l1, l2 = R.asset_leaf(c["assets"][1]), R.asset_leaf(one_more)
    assert l1[:-64] == l2[:-64] and l1[-32:] == l2[-32:] and l1[-64:-32] != l2[-64:-32]
    for h in c["htlcs"].values():
        add("leaf.htlc", R.htlc_json(h), R.htlc_leaf(h), 130)

    # encodings of the section records
    for s in c["signing"]:
        e = R.enc_signing(Enc(), s).done()
        add("enc.signing_record", R.signing_json(s), e, 68 + 41 * len(s["set"]) + 33 * len(s["signed"]))
    for f in c["recent_faults"]:
        add("enc.fault", R.fault_json(f), R.enc_fault(Enc(), f).done(), 73)
    for p in sorted(c["punished"]):
        e = R.enc_punished(Enc(), p).done()
        assert e[-1] == p[3]
        add("enc.punished", [p[0].hex(), p[1], p[2], R.VOTE_NAME[p[3]]], e, 46)
    for m in c["active"]:
        add("enc.active_validator", R.active_json(m), R.enc_active(Enc(), m).done(), 41)


def vectors():
    out = []
    genesis_state_vectors(out)
    valset_vectors(out)
    st, vaddrs, people = document_vectors(out)
    leaf_vectors(out, st, vaddrs, people)
    return out
