"""The scripted sequence of exec.tsv: a few genesis states, each followed by
transactions of every kind, their refusals and the common checks.

Amounts: 1 coin = 100,000,000 units; the base fee is 10 units a byte, so a
plain ML-DSA-44 transfer (2,594 bytes) costs 25,940 units and the first
transaction of an account, which carries its public key, 13,120 more.
"""
import hashlib

from state.fixtures import genesis as genesis_doc, account as genesis_account, vesting as genesis_vesting

from .check import surcharge
from .common import COIN, DAY_MS
from .script import Script

GENESIS_MS = 1_750_000_000_000

LABELS = ["val1", "val2", "val3", "alice", "bob", "carol", "dave", "erin", "spons", "poor", "fresh1",
          "fresh2", "fresh3", "prop", "g1", "g2", "g3", "canc", "heir1", "heir2", "heir3", "vault",
          "issuer", "holder1", "holder2", "deleg", "eve", "htlcs", "namer", "other", "vault2", "newkey",
          "tiny", "dave2", "vissuer", "recip", "deleg2", "bonder"]


# ---------------------------------------------------------------- kinds

def K(tag, **members):
    out = {"type": tag}
    out.update(members)
    return out


def pub(hexlabel):
    return hashlib.sha256(hexlabel).digest()


def safety(guardians=(), threshold=0, recovery_delay_ms=0, vault_limit=0, vault_delay_ms=0, canceller=None,
           heirs=(), inactivity_ms=0):
    return {"guardians": list(guardians), "threshold": threshold, "recovery_delay_ms": recovery_delay_ms,
            "vault_limit": vault_limit, "vault_delay_ms": vault_delay_ms, "canceller": canceller,
            "heirs": [{"address": a, "share_bps": b} for a, b in heirs], "inactivity_ms": inactivity_ms}


# ---------------------------------------------------------------- genesis

def base_genesis(s, accounts=(), vest=(), extra_validators=()):
    vals = [{"name": n, "alg": "ml-dsa44", "pubkey": s.k[n].pubkey.hex(), "stake": stake}
            for n, stake in (("val1", 400_000 * COIN), ("val2", 300_000 * COIN), ("val3", 300_000 * COIN))
            + tuple(extra_validators)]
    return genesis_doc(vals, [genesis_account(s.addr(n), b) for n, b in accounts],
                       [genesis_vesting(s.addr(n), a, st, d) for n, a, st, d in vest],
                       chain_id="qvl-exec", time_ms=GENESIS_MS,
                       params={"unbonding_ms": DAY_MS, "r_min": COIN})


# ---------------------------------------------------------------- sections

def common_checks(s):
    s.comment("common checks of every transaction, transfers, vesting and sponsors")
    doc = base_genesis(s, accounts=[("alice", 10_000 * COIN), ("bob", 1_000 * COIN), ("carol", 500 * COIN),
                                    ("spons", 100 * COIN), ("poor", 50_000)],
                       vest=[("dave", 1_000 * COIN, GENESIS_MS + 10 * DAY_MS, 10 * DAY_MS),
                             ("erin", 1_000 * COIN, GENESIS_MS - DAY_MS, 4 * DAY_MS)])
    s.genesis(doc, "val1")
    a, b = s.addr("alice"), s.addr("bob")
    tr = lambda to, n: K("transfer", to=s.addr(to), amount=n)  # noqa: E731

    s.send("alice", tr("bob", COIN), "wrong chain id", chain_id="qvl-other")
    s.send("alice", tr("bob", COIN), "transaction version 2 is not accepted at this height", version=2)
    s.send("alice", tr("bob", COIN), "first transaction from an account must include its public key", pubkey=b"")
    s.send("alice", tr("bob", COIN), "public key has the wrong length", pubkey=s.k["alice"].pubkey[:-1])
    s.send("alice", tr("bob", COIN), "public key does not match the address", pubkey="bob", sign_as="bob")
    s.comment("flipped signature byte")
    s.send("alice", tr("bob", COIN), "bad signature", flip=True)
    s.comment("signed by another key")
    s.send("alice", tr("bob", COIN), "bad signature", sign_as="bob")
    s.send("alice", tr("bob", COIN), "bad nonce: expected 0, got 1", nonce=1)
    s.send("alice", tr("bob", COIN), "max_fee_per_byte 9 is below the base fee 10", fee_per_byte=9)
    s.comment("first transaction: the key is registered, max_fee_per_byte equal to the base fee")
    s.send("alice", tr("bob", COIN))
    s.account("alice")
    s.send("alice", tr("bob", COIN), "bad nonce: expected 1, got 0", nonce=0)
    s.send("alice", tr("bob", COIN), "bad nonce: expected 1, got 2", nonce=2)
    s.send("alice", tr("bob", COIN), "public key does not match the account's key", pubkey="bob")
    s.send("alice", tr("bob", COIN), "algorithm does not match the account's key", alg="ml-dsa65")
    s.comment("flipped signature byte, account with a key")
    s.send("alice", tr("bob", COIN), "bad signature", flip=True)
    s.send("alice", tr("bob", COIN), "bad signature", sign_as="bob")
    s.comment("the account's own public key may be repeated")
    s.send("alice", tr("bob", 2 * COIN), pubkey="alice")
    s.send("alice", tr("bob", 0), "zero transfer")
    s.send("alice", tr("alice", 5), "transfer to self")
    s.comment("max_fee_per_byte above the base fee: the fee is still the base fee times the size; a tip")
    s.send("alice", tr("bob", 3), fee_per_byte=1_000, tip=777)
    s.comment("a fresh recipient costs 100000 units of surcharge; a fresh proposer gets the tip")
    s.send("alice", tr("fresh2", 5 * COIN), proposer="prop", tip=1)
    s.account("fresh2")
    s.account("prop")
    s.comment("size limit: 32768 bytes pass the size check (then fail on the stray sponsor signature)")
    t = s.build("alice", tr("bob", 1), dry=True)
    pad = 32_768 - (len_signing(s, t) + 8 + len(t["sig"]))
    s.send("alice", tr("bob", 1), "sponsor signature without a sponsor", sponsor_sig=bytes(pad))
    s.send("alice", tr("bob", 1), "transaction too large: 32769 bytes (limit 32768)", sponsor_sig=bytes(pad + 1))
    t = s.build("alice", tr("bob", 1), sponsor="val2", sponsor_sig=b"", dry=True)
    pad = 32_768 - (len_signing(s, t) + 8 + len(t["sig"]))
    s.send("alice", tr("bob", 1), "bad sponsor signature", sponsor="val2", sponsor_sig=bytes(pad))
    s.send("alice", tr("bob", 1), "transaction too large: 32769 bytes (limit 32768)", sponsor="val2",
           sponsor_sig=bytes(pad + 1))
    s.send("alice", tr("bob", 1), "sponsor signature without a sponsor", sponsor_sig=b"\x00")

    s.comment("funds: a whole balance plus the fee, one unit over")
    s.send("carol", tr("bob", 1))
    fee = s.fee("carol", tr("bob", 1))
    have = s.acct("carol")["balance"]
    s.send("carol", tr("bob", have - fee + 1), f"insufficient unlocked balance: need {have + 1}, have {have}")
    s.send("carol", tr("bob", have - fee))
    s.account("carol")

    s.comment("vesting: dave's whole balance is still locked; erin's is partly unlocked")
    f = s.fee("dave", K("heartbeat"))
    s.send("dave", K("heartbeat"), f"insufficient unlocked balance: need {f}, have 0")
    erin = s.acct("erin")
    from .common import spendable
    now = s.now + 1000
    sp = spendable(erin, now)
    f = s.fee("erin", tr("bob", 1))
    s.send("erin", tr("bob", sp - f + 1), f"insufficient unlocked balance: need {sp + 1}, have {sp}", at=now)
    s.send("erin", tr("bob", sp - f), at=now)
    s.account("erin")

    s.comment("sponsors")
    s.send("fresh1", K("heartbeat"), "sponsor account has no key on-chain", sponsor="spons")
    s.send("fresh1", K("heartbeat"), "sponsor account has no key on-chain", sponsor="fresh3")
    s.send("spons", K("heartbeat"))
    s.send("alice", K("heartbeat"), "sponsor must be a different account", sponsor="alice")
    s.comment("flipped sponsor signature byte")
    s.send("fresh1", K("heartbeat"), "bad sponsor signature", sponsor="spons", sponsor_flip=True)
    s.send("fresh1", K("heartbeat"), "bad sponsor signature", sponsor="spons", sponsor_sign_as="alice")
    s.comment("the sender's signature is checked before the sponsor's")
    s.send("fresh1", K("heartbeat"), "bad signature", sponsor="spons", flip=True, sponsor_flip=True)
    s.comment("a sponsored first transaction from an address with no account: created, key registered")
    s.send("fresh1", K("heartbeat"), sponsor="spons", tip=5)
    s.account("fresh1")
    s.send("fresh1", tr("bob", 5), "insufficient balance: need 5, have 0", sponsor="spons")
    s.send("poor", K("heartbeat"))
    s.send("fresh1", K("heartbeat"), "sponsor has insufficient balance for the fee", sponsor="poor")
    s.comment("a sponsored transfer: the sponsor pays, the sender's nonce advances")
    s.send("bob", tr("carol", 7 * COIN), sponsor="spons")
    s.account("bob")
    s.account("spons")


def vaults(s):
    s.comment("vaults: the daily allowance, delayed actions, cancel_pending and the per-account limit")
    doc = base_genesis(s, accounts=[("vault", 1_000 * COIN), ("vault2", 100 * COIN), ("alice", 10_000 * COIN),
                                    ("bob", 100 * COIN), ("canc", 10 * COIN), ("g1", 10 * COIN),
                                    ("spons", 100 * COIN), ("other", 10 * COIN)])
    s.genesis(doc, "val2")
    A = s.addr
    tr = lambda to, n: K("transfer", to=A(to), amount=n)  # noqa: E731
    LIMIT = 1_000_000
    VDELAY = 2 * 3_600_000
    vs = safety(guardians=[A("g1")], threshold=1, recovery_delay_ms=DAY_MS, vault_limit=LIMIT,
                vault_delay_ms=VDELAY, canceller=A("canc"))
    s.comment("settings on an account without settings apply at once")
    s.send("vault", K("set_safety", safety=vs))
    for who in ("spons", "g1", "canc", "other"):
        s.send(who, K("heartbeat"))

    s.comment("amount + fee exactly the allowance of an empty window: executes at once")
    fee = s.fee("vault", tr("bob", 1))
    s.send("vault", tr("bob", LIMIT - fee))
    s.account("vault")
    s.comment("one second later the window has decayed by 11 units only")
    s.send("vault", tr("bob", 1), f"the fee ({fee} units) exceeds the vault's remaining daily allowance "
                                  f"({LIMIT * 1000 // DAY_MS} units)")
    s.comment("a day later the window is empty: one unit more than the allowance becomes delayed action 1")
    s.now += DAY_MS
    s.send("vault", tr("bob", LIMIT - fee + 1))
    s.account("vault")
    s.comment("sponsored: the fee does not count against the sender's window")
    s.now += DAY_MS
    s.send("vault", tr("bob", LIMIT), sponsor="spons")
    s.now += DAY_MS
    s.send("vault", tr("bob", 800_000), sponsor="spons")
    t0 = s.now
    s.comment("half a day later the decayed spend is 400000: 600000 more fits")
    s.send("vault", tr("bob", 600_000), sponsor="spons", at=t0 + DAY_MS // 2)
    s.account("vault")
    s.send("vault", tr("bob", 1), "bad nonce: expected 6, got 7", nonce=7, sponsor="spons")

    s.comment("bond, delegate and htlc_lock beyond the allowance become delayed actions 2, 3, 4")
    s.now += DAY_MS
    s.send("vault", K("bond", amount=COIN))
    s.send("vault", K("delegate", validator=A("val1"), amount=2 * LIMIT))
    s.send("vault", K("htlc_lock", recipient=A("bob"), amount=2 * LIMIT, hash_sha256=bytes(32),
                      timeout_ms=s.now + 1000 + 3_600_000))
    s.comment("settings with delays: set_safety is delayed (id 5); a second one replaces it (id 6)")
    s.send("vault", K("set_safety", safety=dict(vs, vault_limit=2 * LIMIT)))
    s.send("vault", K("set_safety", safety=dict(vs, vault_limit=3 * LIMIT)))
    s.account("vault")

    s.comment("cancel_pending")
    cp = lambda acct, i: K("cancel_pending", account=A(acct), id=i)  # noqa: E731
    s.send("other", cp("vault", 1), "not allowed to cancel")
    s.send("other", cp("vault", 0), "not allowed to cancel")
    s.send("vault", cp("vault", 99), "no pending action 99")
    s.send("vault", cp("vault", 5), "no pending action 5")
    s.send("g1", cp("vault", 6), "not allowed to cancel")
    s.send("alice", cp("alice", 1), "pending action belongs to another account")
    s.send("vault", cp("alice", 1), "pending action belongs to another account")
    s.send("alice", cp("alice", 0), "nothing to cancel")
    s.comment("the owner cancels the delayed transfer: the amount comes back, the fee stays paid")
    s.send("vault", cp("vault", 1))
    s.account("vault")
    s.comment("a guardian cancels everything but the pending set_safety")
    s.send("g1", cp("vault", 0))
    s.send("g1", cp("vault", 0), "nothing to cancel")
    s.now += DAY_MS
    s.send("vault", tr("bob", 2 * LIMIT))
    s.comment("the canceller removes both")
    s.send("canc", cp("vault", 0))
    s.send("vault", cp("vault", 0), "nothing to cancel")
    s.account("vault")

    s.comment("a sponsor with a vault: fee + tip count against the sponsor's window")
    s.now += DAY_MS
    fee = s.fee("bob", K("heartbeat"), sponsor="vault")
    s.send("bob", K("heartbeat"), f"the fee ({LIMIT + 1} units) exceeds the vault's remaining daily allowance "
                                  f"({LIMIT} units)", sponsor="vault", tip=LIMIT + 1 - fee, step=0)
    s.send("bob", K("heartbeat"), sponsor="vault", tip=LIMIT - fee, step=0)
    s.account("vault")
    s.account("bob")

    s.comment("at most 64 delayed actions per account, pending set_safety actions not counted")
    v2 = safety(vault_limit=COIN, vault_delay_ms=3_600_000)
    s.send("vault2", K("set_safety", safety=v2))
    s.send("vault2", K("set_safety", safety=dict(v2, vault_limit=2 * COIN)))
    for i in range(64):
        if i == 63:
            s.comment("63 delayed actions queued: the 64th still passes")
        s.send("vault2", tr("bob", COIN + 1), step=10)
    s.send("vault2", tr("bob", COIN + 1), "this account already has 64 delayed actions queued (limit 64)", step=10)
    s.send("vault2", tr("bob", COIN // 2), step=10)
    s.send("vault2", K("set_safety", safety=dict(v2, vault_limit=3 * COIN)), step=10)
    s.account("vault2")


def recovery(s):
    s.comment("safety settings, guardian recovery and the canceller's cool-down")
    doc = base_genesis(s, accounts=[("alice", 1_000 * COIN), ("bob", 100 * COIN), ("g1", 10 * COIN),
                                    ("g2", 10 * COIN), ("g3", 10 * COIN), ("canc", 10 * COIN),
                                    ("other", 10 * COIN)])
    s.genesis(doc, "val3")
    A = s.addr
    ss = lambda **kw: K("set_safety", safety=safety(**kw))  # noqa: E731
    g = [A("g1"), A("g2"), A("g3")]
    for who in ("g1", "g2", "g3", "canc", "other"):
        s.send(who, K("heartbeat"))

    s.comment("the settings rules, in their order")
    many = [A(n) for n in LABELS[:11]]
    heirs11 = [(A(n), 1) for n in LABELS[:11]]
    s.send("alice", ss(guardians=many, threshold=1, recovery_delay_ms=DAY_MS, heirs=heirs11), "at most 10 guardians")
    s.send("alice", ss(heirs=heirs11, inactivity_ms=1), "at most 10 heirs")
    s.send("alice", ss(guardians=[g[0], g[1], g[0]], threshold=1, recovery_delay_ms=DAY_MS), "duplicate guardian")
    s.send("alice", ss(guardians=[g[0], A("alice")], threshold=1, recovery_delay_ms=DAY_MS),
           "an account cannot guard itself")
    s.send("alice", ss(guardians=g[:2], threshold=0, recovery_delay_ms=DAY_MS),
           "threshold must be between 1 and the number of guardians")
    s.send("alice", ss(guardians=g[:2], threshold=3, recovery_delay_ms=DAY_MS),
           "threshold must be between 1 and the number of guardians")
    s.send("alice", ss(threshold=1), "threshold must be 0 without guardians")
    s.send("alice", ss(canceller=A("alice")), "the canceller must be a separate key")
    s.send("alice", ss(guardians=g[:2], threshold=2, recovery_delay_ms=DAY_MS - 1),
           "with guardians, the recovery delay must be at least one day")
    s.send("alice", ss(recovery_delay_ms=7_776_000_001), "delays are limited to 90 days")
    s.send("alice", ss(vault_limit=10 * COIN, vault_delay_ms=7_776_000_001), "delays are limited to 90 days")
    s.send("alice", ss(vault_limit=10 * COIN), "a vault needs a delay")
    s.send("alice", ss(vault_limit=999_999, vault_delay_ms=1),
           "a vault limit must be at least 1000000 units (fees count against it)")
    s.send("alice", ss(heirs=[(A("bob"), 10_000)]), "inheritance needs an inactivity period")
    s.send("alice", ss(heirs=[(A("bob"), 10_000)], inactivity_ms=3_153_600_000_001),
           "the inactivity period is limited to 100 years")
    s.send("alice", ss(heirs=[(A("bob"), 0), (A("g1"), 10_000)], inactivity_ms=1),
           "each heir share must be between 1 and 10,000 bps")
    s.send("alice", ss(heirs=[(A("bob"), 5_000), (A("g1"), 4_999)], inactivity_ms=1),
           "heir shares must add up to 100% (10,000 bps)")
    s.comment("the boundaries pass: two guardians, threshold 2, a delay of exactly one day, 90 days, 100 years; "
              "duplicate heirs and the account itself as heir are allowed")
    s.send("bob", ss(guardians=g[:2], threshold=2, recovery_delay_ms=DAY_MS, vault_limit=1_000_000,
                     vault_delay_ms=7_776_000_000, heirs=[(A("bob"), 5_000), (A("g1"), 2_500), (A("g1"), 2_500)],
                     inactivity_ms=3_153_600_000_000))
    s.account("bob")
    settings = dict(guardians=g, threshold=2, recovery_delay_ms=DAY_MS, canceller=A("canc"))
    s.send("alice", ss(**settings))
    s.comment("a change of settings with a recovery delay waits a day; a second change replaces the first")
    s.send("alice", ss(**dict(settings, threshold=3)))
    s.send("alice", ss(**dict(settings, threshold=1)))

    nk = {"alg": "ml-dsa44", "pubkey": s.k["newkey"].pubkey}
    nk_hash = hashlib.sha3_256(b"\x01" + nk["pubkey"]).digest()
    pr = lambda acct, key=nk: K("propose_recovery", account=A(acct), new_key=key)  # noqa: E731
    ap = lambda acct, h=nk_hash: K("approve_recovery", account=A(acct), new_key_hash=h)  # noqa: E731
    cr = lambda acct: K("cancel_recovery", account=A(acct))  # noqa: E731
    s.comment("recovery: refusals before a proposal")
    s.send("g1", pr("other"), "account has no safety settings")
    s.send("g1", pr("fresh1"), "account has no safety settings")
    s.send("other", pr("alice"), "only a guardian can propose recovery")
    s.send("g1", pr("alice", {"alg": "ml-dsa44", "pubkey": nk["pubkey"][:-1]}), "new key has the wrong length")
    s.send("g1", pr("alice", {"alg": "ml-dsa65", "pubkey": nk["pubkey"]}), "new key has the wrong length")
    s.send("g2", ap("alice"), "no recovery in progress")
    s.send("other", ap("alice"), "only a guardian can approve recovery")
    s.send("canc", cr("alice"), "no recovery in progress")
    s.send("g1", cr("other"), "account has no safety settings")
    s.comment("proposed (threshold 2: not scheduled); the owner may cancel it")
    s.send("g1", pr("alice"))
    s.send("g1", ap("alice"), "already approved")
    s.send("g2", ap("alice", bytes(32)), "approval is for a different key")
    s.send("other", cr("alice"), "not allowed to cancel this recovery")
    s.send("alice", cr("alice"))
    s.comment("proposed again, approved by a second guardian: scheduled one day later")
    s.send("g1", pr("alice"))
    s.send("g2", ap("alice"))
    s.send("g3", pr("alice"), "an approved recovery is already scheduled for this account")
    s.send("g1", pr("alice"), "an approved recovery is already scheduled for this account")
    s.comment("approving a scheduled recovery is allowed and does not move its time")
    s.send("g3", ap("alice"))
    s.send("alice", cr("alice"), "not allowed to cancel this recovery")
    s.comment("the canceller stops it: the three approvers are on cool-down for a day")
    s.send("canc", cr("alice"))
    until = s.now + DAY_MS
    cool = f"the cancel key stopped this guardian's last recovery; it can take part again at {until} ms"
    s.send("g1", pr("alice"), cool)
    s.send("g2", ap("alice"), cool)
    s.send("g3", pr("alice"), cool, at=until - 1)
    s.comment("at the end of the cool-down they may take part again")
    s.send("g3", pr("alice"), at=until)
    s.send("g1", ap("alice"))
    s.send("canc", cr("alice"))
    s.send("g2", pr("alice"))
    s.send("g1", ap("alice"), "the cancel key stopped this guardian's last recovery; it can take part again at "
                              f"{s.now - 1000 + DAY_MS} ms")

    s.comment("threshold 1: the proposal schedules the recovery at once")
    s.send("other", ss(guardians=[A("g3")], threshold=1, recovery_delay_ms=DAY_MS))
    s.send("g3", pr("other"))
    s.send("g3", pr("other"), "an approved recovery is already scheduled for this account")
    s.send("other", cr("other"), "not allowed to cancel this recovery")
    s.comment("an account with a canceller that is not the sender can still cancel its own unscheduled recovery "
              "only; the settings without canceller leave nobody to stop a scheduled one")
    s.send("canc", cr("other"), "not allowed to cancel this recovery")


def inheritance(s):
    s.comment("inheritance: stake, delegations, unbonding entries, coins and asset units go to the heirs")
    doc = base_genesis(s, accounts=[("eve", 1_000 * COIN), ("heir1", 1 * COIN), ("other", 10 * COIN),
                                    ("issuer", 100 * COIN), ("tiny", 100), ("spons", 100 * COIN)],
                       vest=[("dave2", 50 * COIN, GENESIS_MS + 100 * DAY_MS, DAY_MS)])
    s.genesis(doc, "val1")
    A = s.addr
    s.height(7)
    ci = lambda acct: K("claim_inheritance", account=A(acct))  # noqa: E731
    for who in ("spons", "other"):
        s.send(who, K("heartbeat"))
    heirs = [(A("heir1"), 3_333), (A("heir2"), 3_333), (A("heir3"), 3_334)]
    meta = {"name": "Gold", "symbol": "GLD", "decimals": 2, "url": ""}
    s.send("issuer", K("issue_asset", meta=meta, powers={"freeze": True, "clawback": False}, mint_allowance=0))
    s.send("issuer", K("mint", asset=1, to=A("eve"), amount=1_001))
    s.send("issuer", K("set_frozen", asset=1, account=A("heir2"), frozen=True))
    s.send("eve", K("bond", amount=10 * COIN))
    s.send("eve", K("unbond", amount=3 * COIN))
    s.send("eve", K("delegate", validator=A("val1"), amount=7 * COIN + 1))
    s.send("eve", K("delegate", validator=A("val2"), amount=5 * COIN))
    s.send("eve", K("set_safety", safety=safety(heirs=heirs, inactivity_ms=DAY_MS)))
    last = s.now
    s.comment("refusals")
    s.send("other", ci("fresh1"), "unknown account")
    s.send("other", ci("issuer"), "account has no inheritance set")
    s.send("other", ci("eve"), "account is still active", at=last + DAY_MS - 1)
    s.comment("an account whose only coins are still vesting has nothing to inherit")
    s.send("dave2", K("set_safety", safety=safety(heirs=[(A("heir1"), 10_000)], inactivity_ms=1)), sponsor="spons")
    s.send("other", ci("dave2"), "nothing to inherit")
    s.comment("anyone may claim once the account has been inactive long enough; the fresh heirs cost a surcharge")
    assert surcharge(s.st, s.build("other", ci("eve"), dry=True)) == 2 * 100_000
    s.send("other", ci("eve"), at=last + DAY_MS)
    for who in ("eve", "heir1", "heir2", "heir3"):
        s.account(who)
    s.comment("heir2's share of the asset came back to eve, so she still holds units: a second claim passes "
              "and splits them again")
    s.send("other", ci("eve"))
    s.account("eve")
    s.comment("a heartbeat restarts the inactivity period")
    s.send("eve", K("heartbeat"), sponsor="spons")
    s.send("other", ci("eve"), "account is still active")
    s.comment("100 units to heirs of 3333, 3333 and 3334 bps: 33, 33 and 34")
    s.send("tiny", K("set_safety", safety=safety(heirs=heirs, inactivity_ms=1)), sponsor="spons")
    s.send("other", ci("tiny"))
    s.account("tiny")
    s.account("heir3")


def len_signing(s, tx):
    from records.txs import signing_bytes
    return len(signing_bytes(tx, s.st["genesis_hash"]))


def build():
    s = Script(LABELS)
    common_checks(s)
    vaults(s)
    recovery(s)
    inheritance(s)
    return s
