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
    s.send("alice", tr("bob", COIN), "public key has the wrong length", alg="ml-dsa65")
    s.send("alice", tr("bob", COIN), "public key does not match the address", alg="slh-dsa-sha2-128s",
           pubkey=s.k["alice"].pubkey[:32])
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

    s.comment("the order of the checks: the first failing one is reported")
    s.send("alice", tr("bob", COIN), "wrong chain id", chain_id="qvl-other", version=2, nonce=9, flip=True)
    s.send("alice", tr("bob", COIN), "transaction version 3 is not accepted at this height", version=3,
           sponsor_sig=bytes(40_000))
    big = len_signing(s, s.build("alice", tr("bob", COIN), dry=True)) + 8 + 2_420 + 40_000
    s.send("alice", tr("bob", COIN), f"transaction too large: {big} bytes (limit 32768)", sponsor_sig=bytes(40_000),
           flip=True)
    s.send("alice", tr("bob", COIN), "bad signature", flip=True, nonce=9, fee_per_byte=1)
    s.send("alice", tr("bob", COIN), f"bad nonce: expected {s.nonce('alice')}, got 9", nonce=9, fee_per_byte=1)
    s.send("alice", tr("bob", COIN), "max_fee_per_byte 1 is below the base fee 10", fee_per_byte=1, sponsor="alice")
    s.send("alice", tr("alice", 0), "sponsor must be a different account", sponsor="alice")
    s.send("alice", tr("alice", 20_000 * COIN), "transfer to self")
    s.send("alice", tr("bob", 0), "zero transfer", tip=20_000 * COIN)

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
    s.account("fresh3")
    s.comment("the proposer's account is created by the tip credit even with a tip of 0")
    s.send("spons", K("heartbeat"), "first transaction from an account must include its public key", pubkey=b"")
    s.send("bob", K("heartbeat"), proposer="fresh3")
    s.account("fresh3")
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
    s.send("vault", tr("vault", 0), f"the fee ({fee} units) exceeds the vault's remaining daily allowance "
                                   f"({LIMIT * 1000 // DAY_MS} units)", step=0)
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

    s.comment("bond, a transfer, delegate and htlc_lock beyond the allowance become delayed actions 2 to 5")
    s.now += DAY_MS
    s.send("vault", K("bond", amount=COIN))
    s.comment("a delayed transfer to a fresh address still creates the recipient's account (and pays for it)")
    s.send("vault", tr("fresh2", 2 * LIMIT))
    s.account("fresh2")
    s.send("vault", K("delegate", validator=A("val1"), amount=2 * LIMIT))
    s.send("vault", K("htlc_lock", recipient=A("bob"), amount=2 * LIMIT, hash_sha256=bytes(32),
                      timeout_ms=s.now + 1000 + 3_600_000))
    s.comment("settings with delays: set_safety is delayed (id 6); a second one replaces it (id 7)")
    s.send("vault", K("set_safety", safety=dict(vs, vault_limit=2 * LIMIT)))
    s.send("vault", K("set_safety", safety=dict(vs, vault_limit=3 * LIMIT)))
    s.account("vault")

    s.comment("cancel_pending")
    cp = lambda acct, i: K("cancel_pending", account=A(acct), id=i)  # noqa: E731
    s.send("other", cp("vault", 1), "not allowed to cancel")
    s.send("other", cp("vault", 0), "not allowed to cancel")
    s.send("vault", cp("vault", 99), "no pending action 99")
    s.send("vault", cp("vault", 6), "no pending action 6")
    s.send("g1", cp("vault", 7), "not allowed to cancel")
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
    s.comment("the limit is checked before the kind's own rules (this transfer to self would be delayed)")
    s.send("vault2", tr("vault2", COIN + 1), "this account already has 64 delayed actions queued (limit 64)",
           step=10)
    s.send("vault2", tr("vault2", 1), "transfer to self", step=10)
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


def staking(s):
    s.comment("staking: bonds, unbonds, delegations and their shares, rewards and commission")
    doc = base_genesis(s, accounts=[("bonder", 1_000 * COIN), ("deleg", 1_000 * COIN), ("deleg2", 1_000 * COIN),
                                    ("other", 10 * COIN), ("val1", 10 * COIN), ("val2", 10 * COIN),
                                    ("val3", 10 * COIN)])
    s.genesis(doc, "val1")
    A = s.addr
    s.height(41)
    dl = lambda v, n: K("delegate", validator=A(v), amount=n)  # noqa: E731
    ud = lambda v, n: K("undelegate", validator=A(v), amount=n)  # noqa: E731
    s.send("other", K("heartbeat"))

    s.comment("bond")
    s.send("bonder", K("bond", amount=0), "zero bond")
    s.send("bonder", K("bond", amount=COIN - 1), "a new validator must bond at least 100000000 units")
    s.comment("a first bond of exactly one coin creates the validator (since_height = height + 1, key from the "
              "account)")
    s.send("bonder", K("bond", amount=COIN))
    s.send("bonder", K("bond", amount=1))
    s.send("val2", K("bond", amount=5))
    s.send("bonder", K("bond", amount=1_000 * COIN), f"insufficient unlocked balance: need "
           f"{s.fee('bonder', K('bond', amount=1)) + 1_000 * COIN}, have {s.acct('bonder')['balance']}")

    s.comment("delegate")
    s.send("deleg", dl("val1", 0), "zero delegation")
    s.send("val1", dl("val1", 5), "a validator bonds its own stake with `bond`")
    s.send("deleg", dl("other", 5), "unknown validator")
    s.send("deleg", dl("val1", 2_000 * COIN), f"insufficient unlocked balance: need "
           f"{s.fee('deleg', dl('val1', 1)) + 2_000 * COIN}, have {s.acct('deleg')['balance']}")
    s.send("deleg", dl("val1", 1_000))
    s.height(42)
    s.send("deleg2", dl("val1", 3_000))
    s.send("deleg", dl("val1", 500))
    s.send("deleg", dl("bonder", 77 * COIN))
    s.comment("the delegators' pool of val1: 4500 units in 4500 shares")

    s.comment("undelegate and claim_rewards")
    s.send("deleg", ud("val2", 1), "no delegation to this validator")
    s.send("deleg", ud("other", 1), "unknown validator")
    s.send("deleg", ud("val1", 0), "can undelegate at most 1500")
    s.send("deleg", ud("val1", 1_501), "can undelegate at most 1500")
    s.send("deleg", K("claim_rewards", validator=A("val2")), "no delegation to this validator")
    s.send("deleg", K("claim_rewards", validator=A("other")), "unknown validator")
    s.comment("no reward has been paid in: claiming pays 0 and succeeds")
    s.send("deleg", K("claim_rewards", validator=A("val1")))
    s.send("deleg", ud("val1", 600))
    s.send("deleg", ud("val1", 900))
    s.send("deleg", ud("val1", 1), "no delegation to this validator")
    s.send("deleg2", ud("val1", 3_000))
    s.comment("the last delegator left val1: its (empty) reward pool goes to the reserve")
    s.send("deleg", dl("val1", 10))

    s.comment("set_commission")
    sc = lambda n: K("set_commission", commission_bps=n)  # noqa: E731
    s.send("deleg", sc(100), "only a validator can set a commission")
    s.send("val1", sc(10_001), "commission is at most 10,000 bps (100%)")
    s.comment("a raise waits one unbonding period; a lower rate applies at once and drops the raise")
    s.send("val1", sc(500))
    s.send("val1", sc(0))
    s.send("val1", sc(10_000))
    t = s.now
    s.comment("one unit before the raise is due, a new raise replaces it (and is due a period later)")
    s.send("val1", sc(1_000), at=t + DAY_MS - 1)
    t = s.now
    s.comment("exactly at the due time the raise to 1000 takes effect; the raise to 2000 waits again")
    s.send("val1", sc(2_000), at=t + DAY_MS)
    s.comment("a rate equal to the one in force applies at once and drops the pending raise")
    s.send("val1", sc(1_000))
    s.send("val1", sc(10_000))

    s.comment("unbond")
    ub = lambda n: K("unbond", amount=n)  # noqa: E731
    s.send("deleg", ub(1), "cannot unbond more than staked")
    s.send("bonder", ub(0), "cannot unbond more than staked")
    s.send("bonder", ub(COIN + 2), "cannot unbond more than staked")
    s.comment("bonder is not in the active set: it may unbond everything; delegating to it then fails")
    s.send("bonder", ub(COIN + 1))
    s.send("deleg2", dl("bonder", 5), "this validator has no stake of its own")
    s.send("bonder", ub(1), "cannot unbond more than staked")
    s.comment("a validator record without stake may bond again any amount")
    s.send("bonder", K("bond", amount=1))
    s.send("deleg", ud("bonder", 77 * COIN))
    s.comment("the active validators unbond everything but the last one's whole stake")
    s.send("val2", ub(300_000 * COIN + 5))
    s.send("val3", ub(300_000 * COIN))
    s.send("val1", ub(400_000 * COIN), "unbonding this would leave no active validator")
    s.send("val1", ub(400_000 * COIN - 1))
    s.send("val1", ub(1), "unbonding this would leave no active validator")
    s.account("val1")
    s.comment("an inheritance claim is not held back by that rule: the last unit of stake of the last active "
              "validator goes to an unbonding entry of its heir (here the account itself)")
    s.send("val1", K("set_safety", safety=safety(heirs=[(A("val1"), 10_000)], inactivity_ms=1)))
    s.send("other", K("claim_inheritance", account=A("val1")))
    s.send("val1", ub(1), "cannot unbond more than staked", sponsor="other")


def assets(s):
    s.comment("issued assets: metadata rules, mint, transfers, burns, freezing, clawback, updates, the vault's "
              "mint allowance and delayed asset actions")
    doc = base_genesis(s, accounts=[("issuer", 1_000 * COIN), ("holder1", 10 * COIN), ("holder2", 10 * COIN),
                                    ("vissuer", 1_000 * COIN), ("other", 10 * COIN), ("canc", 10 * COIN)])
    s.genesis(doc, "val2")
    A = s.addr
    s.height(100)
    for who in ("holder1", "holder2", "other", "canc"):
        s.send(who, K("heartbeat"))
    meta = lambda name="Gold", symbol="GLD", decimals=2, url="": {  # noqa: E731
        "name": name, "symbol": symbol, "decimals": decimals, "url": url}
    ia = lambda m, freeze=True, clawback=True, allowance=0: K(  # noqa: E731
        "issue_asset", meta=m, powers={"freeze": freeze, "clawback": clawback}, mint_allowance=allowance)
    mint = lambda aid, to, n: K("mint", asset=aid, to=A(to), amount=n)  # noqa: E731
    at = lambda aid, to, n: K("asset_transfer", asset=aid, to=A(to), amount=n)  # noqa: E731
    burn = lambda aid, n: K("burn", asset=aid, amount=n)  # noqa: E731
    fr = lambda aid, who, f: K("set_frozen", asset=aid, account=A(who), frozen=f)  # noqa: E731
    cb = lambda aid, who, n: K("clawback", asset=aid, account=A(who), amount=n)  # noqa: E731
    ua = lambda aid, url="", rf=False, rc=False, allowance=None: K(  # noqa: E731
        "update_asset", asset=aid, url=url, renounce_freeze=rf, renounce_clawback=rc, mint_allowance=allowance)

    s.comment("metadata rules")
    s.send("issuer", ia(meta(name="")), "asset name must be 1-64 bytes")
    s.send("issuer", ia(meta(name="n" * 65)), "asset name must be 1-64 bytes")
    s.send("issuer", ia(meta(name="Gold\nBars")), "asset name contains control characters")
    s.send("issuer", ia(meta(name="Gold\u0085")), "asset name contains control characters")
    s.send("issuer", ia(meta(symbol="")), "asset symbol must be 1-12 characters")
    s.send("issuer", ia(meta(symbol="ABCDEFGHIJKLM")), "asset symbol must be 1-12 characters")
    s.send("issuer", ia(meta(symbol="GLd")), "asset symbol must be A-Z and 0-9")
    s.send("issuer", ia(meta(symbol="\u00c9")), "asset symbol must be A-Z and 0-9")
    s.send("issuer", ia(meta(decimals=19)), "at most 18 decimals")
    s.send("issuer", ia(meta(url="u" * 257)), "url is limited to 256 bytes")
    s.send("issuer", ia(meta(url="https://x\u007f")), "url contains control characters")
    s.comment("asset 1: a 64-byte name (non-ASCII), 12-character symbol, 18 decimals, 256-byte url; "
              "the surcharge of 10 coins")
    s.send("issuer", ia(meta(name="\u00e9" * 32, symbol="ABCDEFGHIJ09", decimals=18, url="u" * 256)))
    s.account("issuer")
    s.comment("asset 2: no powers; asset 3 by the same issuer")
    s.send("issuer", ia(meta(symbol="SLV"), freeze=False, clawback=False))
    s.send("issuer", ia(meta(symbol="CPR"), allowance=5))

    s.comment("mint")
    s.send("other", mint(1, "holder1", 5), "only the issuer can mint")
    s.send("issuer", mint(9, "holder1", 5), "no asset 9")
    s.send("issuer", mint(1, "holder1", 0), "zero mint")
    s.comment("an issuer without a vault mints without any allowance")
    s.send("issuer", mint(1, "holder1", 1_000_000))
    s.send("issuer", mint(1, "holder2", 500))
    s.send("issuer", mint(1, "fresh1", 7))
    s.account("fresh1")
    s.send("issuer", mint(1, "holder1", (1 << 64) - 1 - 1_000_507 + 1), "asset supply would overflow")
    s.send("issuer", mint(2, "holder1", 300))

    s.comment("asset_transfer and burn")
    s.send("holder1", at(9, "holder2", 1), "no asset 9")
    s.send("holder1", at(1, "holder2", 0), "zero transfer")
    s.send("holder1", at(1, "holder1", 1), "transfer to self")
    s.send("holder2", at(2, "holder1", 1), "insufficient asset balance: need 1, have 0")
    s.send("holder2", at(1, "holder1", 501), "insufficient asset balance: need 501, have 500")
    s.send("holder1", at(1, "holder2", 250_000))
    s.send("holder1", at(1, "fresh2", 1))
    s.comment("a transfer that empties a balance removes the holder's entry")
    s.send("holder2", at(2, "other", 1), "insufficient asset balance: need 1, have 0")
    s.send("holder1", at(2, "holder2", 300))
    s.send("holder1", burn(2, 1), "insufficient asset balance")
    s.send("holder2", burn(2, 0), "zero burn")
    s.send("holder2", burn(2, 301), "insufficient asset balance")
    s.send("holder2", burn(2, 100))
    s.send("other", burn(9, 1), "no asset 9")

    s.comment("set_frozen")
    s.send("other", fr(1, "holder2", True), "only the issuer can freeze")
    s.send("issuer", fr(2, "holder2", True), "this asset was issued without a freeze power")
    s.send("issuer", fr(1, "issuer", True), "the issuer cannot freeze itself")
    s.send("issuer", fr(1, "holder2", True))
    s.send("holder2", at(1, "holder1", 1), "your account is frozen for this asset by its issuer")
    s.send("holder1", at(1, "holder2", 1), "recipient is frozen for this asset by its issuer")
    s.send("holder2", burn(1, 1), "your account is frozen for this asset by its issuer")
    s.send("issuer", mint(1, "holder2", 1), "recipient is frozen for this asset")
    s.comment("a frozen account can still use its other assets")
    s.send("holder2", at(2, "holder1", 1))

    s.comment("clawback, also from a frozen holder; the supply is unchanged")
    s.send("other", cb(1, "holder2", 1), "only the issuer can claw back")
    s.send("issuer", cb(2, "holder2", 1), "this asset was issued without a clawback power")
    s.send("issuer", cb(1, "issuer", 1), "cannot claw back from the issuer")
    s.send("issuer", cb(1, "holder2", 0), "zero clawback")
    s.send("issuer", cb(1, "holder2", 250_501), "account holds less than that")
    s.send("issuer", cb(1, "holder2", 250_500))
    s.send("issuer", cb(1, "holder2", 1), "account holds less than that")
    s.send("issuer", fr(1, "holder2", False))
    s.send("issuer", fr(1, "holder1", True))

    s.comment("update_asset")
    s.send("other", ua(1), "only the issuer can update an asset")
    s.send("issuer", ua(9), "no asset 9")
    s.send("issuer", ua(1, url="u" * 257), "url is limited to 256 bytes")
    s.send("issuer", ua(1, url="\u0000"), "url contains control characters")
    s.comment("without a vault: the url is replaced, renouncing the freeze power empties the frozen set, the "
              "allowance is replaced")
    s.send("issuer", ua(1, url="https://gold.example/\u00e9", rf=True, allowance=9))
    s.send("issuer", fr(1, "holder1", False), "this asset was issued without a freeze power")
    s.send("holder1", at(1, "holder2", 1))
    s.send("issuer", ua(1, rc=True))
    s.send("issuer", cb(1, "holder2", 1), "this asset was issued without a clawback power")
    s.comment("renouncing again is allowed (nothing sets a power back)")
    s.send("issuer", ua(1, rf=True, rc=True))

    s.comment("an issuer with a vault: a daily mint allowance of 1000 units")
    s.send("vissuer", ia(meta(symbol="VLT"), allowance=1_000))
    s.send("vissuer", K("set_safety", safety=safety(recovery_delay_ms=3 * 3_600_000, vault_limit=1_000_000,
                                                    vault_delay_ms=3_600_000, canceller=A("canc"))))
    s.comment("the issue surcharge alone is above the vault's daily allowance")
    f = s.fee("vissuer", ia(meta(symbol="VLX")))
    s.send("vissuer", ia(meta(symbol="VLX")), f"the fee ({f} units) exceeds the vault's remaining daily "
                                              f"allowance ({1_000_000 - s.acct('vissuer')['window_spent']} units)",
           step=0)
    s.send("vissuer", mint(4, "holder1", 1_000))
    s.comment("the allowance is used up: one more unit becomes a delayed mint (nothing held)")
    s.send("vissuer", mint(4, "holder1", 1))
    t = s.now
    s.comment("half a day later 500 units are available again: 501 is delayed, 500 mints at once, then 1 is "
              "delayed again")
    s.send("vissuer", mint(4, "holder1", 501), at=t + DAY_MS // 2)
    s.send("vissuer", mint(4, "holder1", 500), step=0)
    s.send("vissuer", mint(4, "holder1", 1), step=0)
    s.comment("with a vault, asset transfers and burns are always delayed and hold the units")
    s.send("vissuer", mint(4, "vissuer", 0), "zero mint")
    s.send("issuer", mint(1, "vissuer", 10))
    held_transfer = s.st["c"]["next_pending_id"]
    s.send("vissuer", at(1, "holder2", 4))
    held_burn = s.st["c"]["next_pending_id"]
    s.send("vissuer", burn(1, 3))
    s.send("vissuer", at(1, "holder2", 4), "insufficient asset balance: need 4, have 3")
    s.send("vissuer", burn(1, 4), "insufficient asset balance")
    s.comment("freezing applies at once; unfreezing waits max(recovery delay, vault delay)")
    s.send("vissuer", fr(4, "holder1", True))
    s.send("vissuer", fr(4, "holder1", False))
    s.send("vissuer", mint(4, "holder1", 1), "recipient is frozen for this asset", at=s.now + DAY_MS)
    s.comment("a lower allowance applies at once; a raise or a renounced power waits")
    s.send("vissuer", ua(4, url="https://v", allowance=800))
    s.send("vissuer", ua(4, allowance=5_000))
    s.send("vissuer", ua(4, rc=True, allowance=100))
    s.send("vissuer", ua(4, rf=True))
    s.send("vissuer", ua(4, allowance=800))
    s.send("vissuer", mint(4, "holder2", 100))
    s.send("vissuer", mint(4, "holder2", 1))
    s.comment(f"cancelling gives the held units back (delayed transfer {held_transfer} and burn {held_burn})")
    s.send("canc", K("cancel_pending", account=A("vissuer"), id=held_transfer))
    s.send("vissuer", K("cancel_pending", account=A("vissuer"), id=held_burn))
    s.send("vissuer", burn(1, 7))
    s.account("vissuer")


def htlcs_and_names(s):
    s.comment("hash time-locked contracts: the time boundaries, claims by anyone, the HTLC credit")
    doc = base_genesis(s, accounts=[("htlcs", 1_000 * COIN), ("bob", 10 * COIN), ("other", 10 * COIN),
                                    ("poor", 60_000), ("namer", 200 * COIN), ("alice", 50 * COIN),
                                    ("carol", 1_000 * COIN)])
    s.genesis(doc, "val3")
    A = s.addr
    s.height(500)
    for who in ("bob", "other", "poor"):
        s.send(who, K("heartbeat"))
    secret = [hashlib.sha256(b"qvl-exec-oracle/secret/%d" % i).digest() for i in range(4)]
    lock = lambda to, n, timeout, i=0: K("htlc_lock", recipient=A(to), amount=n,  # noqa: E731
                                         hash_sha256=hashlib.sha256(secret[i]).digest(), timeout_ms=timeout)
    claim = lambda hid, i=0: K("htlc_claim", id=hid, preimage=secret[i])  # noqa: E731
    refund = lambda hid: K("htlc_refund", id=hid)  # noqa: E731
    MIN, MAX = 600_000, 2_592_000_000

    s.send("htlcs", lock("bob", 0, s.now + 1000 + MIN), "zero lock")
    s.send("htlcs", lock("htlcs", 5, s.now + 1000 + MIN), "lock to self")
    s.send("htlcs", lock("bob", 5, s.now + 1000 + MIN - 1), "timeout must be at least 10 minutes after the block time")
    s.send("htlcs", lock("bob", 5, s.now + 1000 + MAX + 1), "timeout must be at most 30 days after the block time")
    s.send("htlcs", lock("bob", 2_000 * COIN, s.now + 1000 + MIN), "insufficient unlocked balance: need "
           f"{s.fee('htlcs', lock('bob', 1, 0)) + 2_000 * COIN}, have {s.acct('htlcs')['balance']}")
    s.comment("contract 1: timeout exactly 10 minutes after the block time; contract 2 exactly 30 days, to a "
              "fresh recipient (created, surcharge paid)")
    s.send("htlcs", lock("bob", 5 * COIN, s.now + 1000 + MIN))
    t1 = s.now + MIN
    s.send("htlcs", lock("recip", 3 * COIN, s.now + 1000 + MAX, 1))
    t2 = s.now + MAX
    s.account("recip")
    s.send("htlcs", lock("bob", 1 * COIN, s.now + 1000 + DAY_MS, 2))
    t3 = s.now + DAY_MS
    s.send("htlcs", lock("carol", 4 * COIN, s.now + 1000 + DAY_MS, 3))
    t4 = s.now + DAY_MS

    s.send("other", claim(9), "no open HTLC 9")
    s.send("other", refund(9), "no open HTLC 9")
    s.send("other", claim(1, 1), "preimage does not match HTLC 1's hash")
    s.send("htlcs", refund(1), f"HTLC 1 cannot be refunded before {t1} ms", at=t1 - 1)
    s.comment("a claim by a third party one millisecond before the timeout pays the recipient")
    s.send("other", claim(1), step=0)
    s.account("bob")
    s.send("other", claim(1), "no open HTLC 1")
    s.comment("at the timeout a claim fails and a refund (by anyone) succeeds")
    s.send("bob", claim(3, 2), f"HTLC 3 expired at {t3} ms; it can only be refunded", at=t3)
    s.send("other", refund(3), step=0)
    s.send("other", refund(3), "no open HTLC 3")
    s.comment("a recipient with no coins claims and pays the fee out of the claimed amount (its first "
              "transaction, with its public key)")
    s.send("recip", claim(2, 1), at=t2 - 10_000)
    s.account("recip")
    s.comment("sponsored claim: the claimed amount does not count towards the sponsor's funds")
    s.send("carol", claim(4, 3), "sponsor has insufficient balance for the fee", sponsor="poor", at=t4 - 5_000)
    s.comment("the sender pays when it is not the recipient, however large the contract")
    s.send("poor", claim(4, 3), f"insufficient unlocked balance: need {s.fee('poor', claim(4, 3))}, "
           f"have {s.acct('poor')['balance']}", step=0)
    s.send("carol", claim(4, 3), step=0)
    s.comment("ids keep growing after settlements: the next contract is 5")
    s.send("htlcs", lock("bob", 1, s.now + 1000 + MIN))
    s.send("other", claim(5), step=0)
    s.comment("a recipient without coins cannot claim a contract smaller than the fee; a third party can")
    s.send("htlcs", lock("eve", 1_000, s.now + 1000 + MIN))
    s.send("eve", claim(6), f"insufficient unlocked balance: need {s.fee('eve', claim(6))}, have 1000")
    s.send("bob", claim(6), step=0)
    s.account("eve")

    s.comment("names: the rules, the surcharge by length, release and reuse")
    rn = lambda name: K("register_name", name=name)  # noqa: E731
    rl = K("release_name")
    for bad, msg in (("ab", "a name has 3 to 20 characters"), ("a" * 21, "a name has 3 to 20 characters"),
                     ("Abc", "a name uses only a-z and 0-9"), ("a-b", "a name uses only a-z and 0-9"),
                     ("\u00e9t\u00e9", "a name uses only a-z and 0-9"),
                     ("myquorvelname", 'names containing "quorvel" are reserved'),
                     ("quorvel", 'names containing "quorvel" are reserved'),
                     ("admin", '"admin" is reserved'), ("mod", '"mod" is reserved'), ("void", '"void" is reserved')):
        s.send("namer", rn(bad), msg)
    s.send("namer", rl, "this account has no name")
    s.comment("a 3-character name costs 100 coins")
    s.send("namer", rn("abc"))
    s.account("namer")
    s.send("alice", rn("abc"), "the name abc is taken")
    s.send("namer", rn("admin1"), "this account already has a name; release it first")
    s.send("alice", rn("xyz"), f"insufficient unlocked balance: need {s.fee('alice', rn('xyz'))}, have {50 * COIN}")
    s.comment("a 4-character name costs 10 coins, 5 or more 1 coin; 20 characters and digits are fine")
    s.send("alice", rn("abcd"))
    s.send("namer", rl)
    s.send("namer", rl, "this account has no name")
    s.send("bob", rn("abc"), f"insufficient unlocked balance: need {s.fee('bob', rn('abc'))}, have "
           f"{s.acct('bob')['balance']}")
    s.send("carol", rn("abc"))
    s.send("namer", rn("a1234567890123456789"))
    s.send("other", rn("007"), f"insufficient unlocked balance: need {s.fee('other', rn('007'))}, have "
           f"{s.acct('other')['balance']}")
    s.send("other", rn("qvlr1"))
    s.account("namer")
    s.account("other")


def len_signing(s, tx):
    from records.txs import signing_bytes
    return len(signing_bytes(tx, s.st["genesis_hash"]))


def build(stop_after=None):
    s = Script(LABELS)
    s.stop_after = stop_after
    common_checks(s)
    vaults(s)
    recovery(s)
    inheritance(s)
    staking(s)
    assets(s)
    htlcs_and_names(s)
    return s
