"""Deterministic keys, addresses and genesis documents for the vectors."""
import copy
import hashlib

from .enc import ALG_PUBKEY_LEN, address_from_pubkey

COIN = 100_000_000

BASE_PARAMS = {"block_time_ms": 1000, "epoch_ms": 3_600_000, "unbonding_ms": 86_400_000,
               "heartbeat_ms": 5000, "r_min": COIN}


def pubkey(alg, label):
    """A byte string of the right length for alg; not a real key (nothing here verifies)."""
    return hashlib.shake_256(f"qvl-oracle-key/{alg}/{label}".encode()).digest(ALG_PUBKEY_LEN[alg])


def addr_of(alg, label):
    return address_from_pubkey(alg, pubkey(alg, label))


def account_addr(label):
    """An address with no validator behind it (SLH-DSA id byte)."""
    return addr_of("slh-dsa-sha2-128s", "account/" + label)


def validator(name, alg, label, stake):
    return {"name": name, "alg": alg, "pubkey": pubkey(alg, label).hex(), "stake": stake}


def account(addr, balance, note=""):
    return {"address": addr.hex(), "balance": balance, "note": note}


def vesting(addr, amount, start_ms, duration_ms, note=""):
    return {"address": addr.hex(), "amount": amount, "start_ms": start_ms, "duration_ms": duration_ms, "note": note}


def genesis(validators, accounts=(), vest=(), chain_id="qvl-oracle", time_ms=1_750_000_000_000, params=None,
            with_vesting_member=True):
    p = dict(BASE_PARAMS)
    if params:
        p.update(params)
    g = {"chain_id": chain_id, "genesis_time_ms": time_ms, "params": p, "validators": list(validators),
         "accounts": list(accounts)}
    if with_vesting_member:
        g["vesting"] = list(vest)
    return g


def one_validator_genesis():
    return genesis([validator("solo", "slh-dsa-sha2-128s", "solo", 1_000_000 * COIN)])


def mixed_genesis():
    """Three algorithms, notes, repeated account entries, vesting with and without an account entry."""
    a1, a2, a3 = account_addr("alice"), account_addr("bob"), account_addr("carol")
    return genesis(
        [validator("north", "ml-dsa44", "north", 400_000 * COIN),
         validator("south \u00e9t\u00e9", "ml-dsa65", "south", 250_000 * COIN),
         validator("east", "slh-dsa-sha2-128s", "east", 250_000 * COIN)],
        [account(a1, 5, "first"), account(a2, 3_000 * COIN, "b\u00f6b \"quoted\" \\ note"), account(a1, 7, "second"),
         account(a3, 500)],
        [vesting(a3, 1000, 1_760_000_000_000, 31_536_000_000, "with an account entry"),
         vesting(account_addr("dave"), 1000, 0, 1, "no account entry")],
        chain_id="qvl-t\u00ebst-\u2603")


def clone(g):
    return copy.deepcopy(g)
