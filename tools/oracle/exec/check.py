"""The transaction check: the common checks in their fixed order around the
kind's own rules, the sender-key check, the surcharge and the HTLC credit.

Signatures are judged by a `verify(alg, pubkey, message, sig)` callable
passed in (the oracle never verifies ML-DSA itself: the script knows which
signatures it made correctly).
"""
from records.txs import signing_bytes, sponsor_sign_bytes, tx_size
from state.enc import U64_MAX, address_from_pubkey

from .common import (Refusal, ACCOUNT_SURCHARGE, MAX_TX_SIZE, MAX_PENDING_PER_ACCOUNT,
                     MAX_PENDING_CHAIN, account, payer_of, pubkey_len_ok, spendable, has_vault,
                     vault_remaining)
from .kinds import RULES
from .pending import delayed_at_check


def verify_account_sig(st, verify, addr, alg, pubkey, message, sig):
    a = account(st, addr)
    if a is not None and a["key"] is not None:
        kalg, kpk = a["key"]
        if alg != kalg:
            raise Refusal("algorithm does not match the account's key")
        if pubkey and pubkey != kpk:
            raise Refusal("public key does not match the account's key")
        if not verify(kalg, kpk, message, sig):
            raise Refusal("bad signature")
        return
    if not pubkey:
        raise Refusal("first transaction from an account must include its public key")
    if not pubkey_len_ok(alg, pubkey):
        raise Refusal("public key has the wrong length")
    if address_from_pubkey(alg, pubkey) != addr:
        raise Refusal("public key does not match the address")
    if not verify(alg, pubkey, message, sig):
        raise Refusal("bad signature")


def created_accounts(st, tx):
    """The addresses the transaction brings into existence, each once, in the
    order they are named (sender, recipient, heirs)."""
    k = tx["kind"]
    t = k["type"]
    cands = [tx["from"]]
    if t in ("transfer", "mint", "asset_transfer"):
        cands.append(k["to"])
    elif t == "htlc_lock":
        cands.append(k["recipient"])
    elif t == "claim_inheritance":
        a = account(st, k["account"])
        if a is not None and a["safety"] is not None:
            cands.extend(h for h, _ in a["safety"]["heirs"])
    out = []
    for c in cands:
        if c not in st["c"]["accounts"] and c not in out:
            out.append(c)
    return out


def surcharge(st, tx):
    k = tx["kind"]
    base = 0
    if k["type"] == "issue_asset":
        base = 1_000_000_000
    elif k["type"] == "register_name":
        n = len(k["name"].encode("utf-8"))
        base = 10_000_000_000 if n <= 3 else 1_000_000_000 if n == 4 else 100_000_000
    return min(base + ACCOUNT_SURCHARGE * len(created_accounts(st, tx)), U64_MAX)


def htlc_credit(st, tx):
    k = tx["kind"]
    if k["type"] not in ("htlc_claim", "htlc_refund") or tx["sponsor"] is not None:
        return 0
    h = st["c"]["htlcs"].get(k["id"])
    if h is None:
        return 0
    beneficiary = h["recipient"] if k["type"] == "htlc_claim" else h["sender"]
    return h["amount"] if beneficiary == tx["from"] else 0


def fee_of(st, tx):
    return surcharge(st, tx) + st["c"]["base_fee"] * tx_size(tx)


def check_tx(st, tx, now, verify):
    """None when the transaction may be executed, else the refusal's message."""
    try:
        _check(st, tx, now, verify)
        return None
    except Refusal as r:
        return r.message


def _check(st, tx, now, verify):
    c = st["c"]
    if tx["chain_id"] != st["chain_id"]:
        raise Refusal("wrong chain id")
    if tx["version"] != 1:
        raise Refusal(f"transaction version {tx['version']} is not accepted at this height")
    size = tx_size(tx)
    if size > MAX_TX_SIZE:
        raise Refusal(f"transaction too large: {size} bytes (limit {MAX_TX_SIZE})")
    sender = tx["from"]
    verify_account_sig(st, verify, sender, tx["alg"], tx["pubkey"],
                       signing_bytes(tx, st["genesis_hash"]), tx["sig"])
    sa = account(st, sender)
    expected = 0 if sa is None else sa["nonce"]
    if tx["nonce"] != expected:
        raise Refusal(f"bad nonce: expected {expected}, got {tx['nonce']}")
    if tx["max_fee_per_byte"] < c["base_fee"]:
        raise Refusal(f"max_fee_per_byte {tx['max_fee_per_byte']} is below the base fee {c['base_fee']}")
    fee = fee_of(st, tx)
    fee_tip = fee + tx["tip"]
    sp = tx["sponsor"]
    if sp is None and tx["sponsor_sig"]:
        raise Refusal("sponsor signature without a sponsor")
    if sp is not None:
        if sp == sender:
            raise Refusal("sponsor must be a different account")
        spa = account(st, sp)
        if spa is None or spa["key"] is None:
            raise Refusal("sponsor account has no key on-chain")
        if not verify(spa["key"][0], spa["key"][1], sponsor_sign_bytes(tx, st["genesis_hash"]),
                      tx["sponsor_sig"]):
            raise Refusal("bad sponsor signature")
    payer = payer_of(tx)
    pa = account(st, payer)
    payer_funds = spendable(pa, now)
    if has_vault(pa):
        left = vault_remaining(pa, now)
        if fee_tip > left:
            raise Refusal(f"the fee ({fee_tip} units) exceeds the vault's remaining daily allowance "
                          f"({left} units)")
    if delayed_at_check(st, tx, now, fee_tip):
        mine = sum(1 for p in c["pending"].values()
                   if p["account"] == sender and p["action"]["type"] != "set_safety")
        if mine >= MAX_PENDING_PER_ACCOUNT:
            raise Refusal(f"this account already has {mine} delayed actions queued "
                          f"(limit {MAX_PENDING_PER_ACCOUNT})")
        if len(c["pending"]) > MAX_PENDING_CHAIN - 1:
            raise Refusal(f"the chain holds {MAX_PENDING_CHAIN} delayed actions already; "
                          "try a smaller amount or later")
    need = RULES[tx["kind"]["type"]][0](st, tx, now)
    credit = htlc_credit(st, tx)
    if sp is not None:
        if payer_funds + credit < fee_tip:
            raise Refusal("sponsor has insufficient balance for the fee")
        own = spendable(sa, now)
        if own < need:
            raise Refusal(f"insufficient balance: need {need}, have {own}")
    elif payer_funds + credit < fee_tip + need:
        raise Refusal(f"insufficient unlocked balance: need {fee_tip + need}, have {payer_funds + credit}")
