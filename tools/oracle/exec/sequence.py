"""The scripted sequence of exec.tsv: a few genesis states, each followed by
transactions of every kind, their refusals and the common checks.

Amounts: 1 coin = 100,000,000 units; the base fee is 10 units a byte, so a
plain ML-DSA-44 transfer (2,594 bytes) costs 25,940 units and the first
transaction of an account, which carries its public key, 13,120 more.
"""
import hashlib

from state.fixtures import genesis as genesis_doc, account as genesis_account, vesting as genesis_vesting

from .common import COIN, DAY_MS
from .script import Script

GENESIS_MS = 1_750_000_000_000

LABELS = ["val1", "val2", "val3", "alice", "bob", "carol", "dave", "erin", "spons", "poor", "fresh1",
          "fresh2", "fresh3", "prop", "g1", "g2", "g3", "canc", "heir1", "heir2", "heir3", "vault",
          "issuer", "holder1", "holder2", "deleg", "eve", "htlcs", "namer", "other"]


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
    t = s.build("alice", tr("bob", 1))
    pad = 32_768 - (len_signing(s, t) + 8 + len(t["sig"]))
    s.send("alice", tr("bob", 1), "sponsor signature without a sponsor", sponsor_sig=bytes(pad))
    s.send("alice", tr("bob", 1), "transaction too large: 32769 bytes (limit 32768)", sponsor_sig=bytes(pad + 1))
    t = s.build("alice", tr("bob", 1), sponsor="val2", sponsor_sig=b"")
    pad = 32_768 - (len_signing(s, t) + 8 + len(t["sig"]))
    s.send("alice", tr("bob", 1), "bad sponsor signature", sponsor="val2", sponsor_sig=bytes(pad))
    s.send("alice", tr("bob", 1), "transaction too large: 32769 bytes (limit 32768)", sponsor="val2",
           sponsor_sig=bytes(pad + 1))
    s.send("alice", tr("bob", 1), "sponsor signature without a sponsor", sponsor_sig=b"\x00")

    s.comment("funds: a whole balance plus the fee, one unit over")
    s.send("carol", tr("bob", 1))
    fee = s.fee(s.build("carol", tr("bob", 1)))
    have = s.acct("carol")["balance"]
    s.send("carol", tr("bob", have - fee + 1), f"insufficient unlocked balance: need {have + 1}, have {have}")
    s.send("carol", tr("bob", have - fee))
    s.account("carol")

    s.comment("vesting: dave's whole balance is still locked; erin's is partly unlocked")
    f = s.fee(s.build("dave", K("heartbeat")))
    s.send("dave", K("heartbeat"), f"insufficient unlocked balance: need {f}, have 0")
    erin = s.acct("erin")
    from .common import spendable
    now = s.now + 1000
    sp = spendable(erin, now)
    f = s.fee(s.build("erin", tr("bob", 1)))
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


def len_signing(s, tx):
    from records.txs import signing_bytes
    return len(signing_bytes(tx, s.st["genesis_hash"]))


def build():
    s = Script(LABELS)
    common_checks(s)
    return s
