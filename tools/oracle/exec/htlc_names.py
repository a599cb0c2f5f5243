"""Hash time-locked contracts and names."""
import hashlib

from .common import Refusal, account, account_for_change, add_pending, safety, sat_add
from .pending import debit, vault_admits

MIN_TIMEOUT_MS = 600_000
MAX_TIMEOUT_MS = 2_592_000_000

RESERVED_NAMES = (
    "admin", "administrator", "official", "support", "help", "helpdesk", "security", "team", "staff",
    "mod", "moderator", "foundation", "qvlr", "tqvlr", "wallet", "faucet", "validator", "validators",
    "system", "root", "explorer", "exchange", "treasury", "reserve", "refund", "refunds", "airdrop",
    "giveaway", "verify", "verified", "recovery", "null", "void")
assert len(RESERVED_NAMES) == 33


def validate_name(name):
    b = name.encode("utf-8")
    if not 3 <= len(b) <= 20:
        raise Refusal("a name has 3 to 20 characters")
    if any(not (0x61 <= c <= 0x7A or 0x30 <= c <= 0x39) for c in b):
        raise Refusal("a name uses only a-z and 0-9")
    if "quorvel" in name:
        raise Refusal('names containing "quorvel" are reserved')
    if name in RESERVED_NAMES:
        raise Refusal(f'"{name}" is reserved')


# ---------------------------------------------------------------- contracts

def check_htlc_lock(st, tx, now):
    k = tx["kind"]
    if k["amount"] == 0:
        raise Refusal("zero lock")
    if k["recipient"] == tx["from"]:
        raise Refusal("lock to self")
    if k["timeout_ms"] < sat_add(now, MIN_TIMEOUT_MS):
        raise Refusal(f"timeout must be at least {MIN_TIMEOUT_MS // 60_000} minutes after the block time")
    if k["timeout_ms"] > sat_add(now, MAX_TIMEOUT_MS):
        raise Refusal(f"timeout must be at most {MAX_TIMEOUT_MS // 86_400_000} days after the block time")
    return k["amount"]


def exec_htlc_lock(st, tx, now):
    k = tx["kind"]
    sender = tx["from"]
    debit(st, sender, k["amount"])
    if not vault_admits(st, sender, k["amount"], now):
        add_pending(st, sender, safety(account(st, sender))["vault_delay_ms"], now,
                    {"type": "htlc_lock", "recipient": k["recipient"], "amount": k["amount"],
                     "hash_sha256": k["hash_sha256"], "timeout_ms": k["timeout_ms"]})
        return
    c = st["c"]
    c["last_htlc_id"] += 1
    c["htlcs"][c["last_htlc_id"]] = {"sender": sender, "recipient": k["recipient"], "amount": k["amount"],
                                     "hash_sha256": k["hash_sha256"], "timeout_ms": k["timeout_ms"],
                                     "created_ms": now, "created_height": st["height"] + 1}


def open_htlc(st, hid):
    h = st["c"]["htlcs"].get(hid)
    if h is None:
        raise Refusal(f"no open HTLC {hid}")
    return h


def check_htlc_claim(st, tx, now):
    k = tx["kind"]
    h = open_htlc(st, k["id"])
    if now >= h["timeout_ms"]:
        raise Refusal(f"HTLC {k['id']} expired at {h['timeout_ms']} ms; it can only be refunded")
    if hashlib.sha256(k["preimage"]).digest() != h["hash_sha256"]:
        raise Refusal(f"preimage does not match HTLC {k['id']}'s hash")
    return 0


def check_htlc_refund(st, tx, now):
    k = tx["kind"]
    h = open_htlc(st, k["id"])
    if now < h["timeout_ms"]:
        raise Refusal(f"HTLC {k['id']} cannot be refunded before {h['timeout_ms']} ms")
    return 0


def exec_settled(st, tx, now):
    """Claims and refunds are settled by the frame before the fee."""


# ---------------------------------------------------------------- names

def check_register_name(st, tx, now):
    name = tx["kind"]["name"]
    validate_name(name)
    if name in st["c"]["names"]:
        raise Refusal(f"the name {name} is taken")
    a = account(st, tx["from"])
    if a is not None and a["name"] is not None:
        raise Refusal("this account already has a name; release it first")
    return 0


def exec_register_name(st, tx, now):
    name = tx["kind"]["name"]
    st["c"]["names"][name] = tx["from"]
    account_for_change(st, tx["from"])["name"] = name


def check_release_name(st, tx, now):
    a = account(st, tx["from"])
    if a is None or a["name"] is None:
        raise Refusal("this account has no name")
    return 0


def exec_release_name(st, tx, now):
    a = account(st, tx["from"])
    del st["c"]["names"][a["name"]]
    a["name"] = None
