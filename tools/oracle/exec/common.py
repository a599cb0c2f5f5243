"""Shared pieces of the transaction rules: constants, refusals, account
lookups, the spendable balance, the vault window and the forms in which the
transaction's records are stored in the ledger state.

The state is the dict model of tools/oracle/state (ledger.from_genesis): st
holds the chain fields and st["c"] the content maps, keyed by raw bytes.
Transactions are the dicts of tools/oracle/records/txs.py.
"""
from state.enc import U64_MAX, ALG_PUBKEY_LEN
from state import records as R

COIN = 100_000_000
DAY_MS = 86_400_000
MAX_TX_SIZE = 32_768
MAX_PENDING_PER_ACCOUNT = 64
MAX_PENDING_CHAIN = 1_000_000
ACCOUNT_SURCHARGE = 100_000
REWARD_SCALE = 10**18
U128_MAX = (1 << 128) - 1


class Refusal(Exception):
    """A rule refused the transaction; the message is the exact text."""

    def __init__(self, message):
        super().__init__(message)
        self.message = message


class ExecFault(Exception):
    """Execution failed after the check passed: the block would be refused.
    Never expected in the scripted sequence."""


def sat_add(a, b):
    return min(a + b, U64_MAX)


def u64_add(a, b, message):
    s = a + b
    if s > U64_MAX:
        raise ExecFault(message)
    return s


# ---------------------------------------------------------------- accounts

def account(st, addr):
    return st["c"]["accounts"].get(addr)


def account_for_change(st, addr):
    """The account at addr, created with every field at its default if absent."""
    accts = st["c"]["accounts"]
    a = accts.get(addr)
    if a is None:
        a = R.new_account()
        accts[addr] = a
    return a


def credit(st, addr, amount):
    a = account_for_change(st, addr)
    a["balance"] = u64_add(a["balance"], amount, "balance overflow")


def add_pending(st, addr, delay_ms, now, action):
    """Stores a delayed action under the next id; returns the id."""
    c = st["c"]
    pid = c["next_pending_id"]
    assert pid < U64_MAX and now + delay_ms <= U64_MAX, "pending id or time overflow"
    c["next_pending_id"] = pid + 1
    c["pending"][pid] = {"account": addr, "execute_at_ms": now + delay_ms, "action": action}
    return pid


def spendable(acct, now):
    """Balance minus the part of the vesting total still locked at now."""
    if acct is None:
        return 0
    if acct["vesting"] is None:
        return acct["balance"]
    total, start, duration = acct["vesting"]
    elapsed = min(max(now - start, 0), duration)
    locked = total - total * elapsed // duration
    return max(acct["balance"] - locked, 0)


def safety(acct):
    return None if acct is None else acct["safety"]


def has_vault(acct):
    s = safety(acct)
    return s is not None and s["vault_limit"] > 0


def decayed(spent, start_ms, now):
    """A daily spend decaying linearly to 0 over one day."""
    elapsed = max(now - start_ms, 0)
    if elapsed <= DAY_MS - 1:
        return spent - spent * elapsed // DAY_MS
    return 0


def window_decayed(acct, now):
    return decayed(acct["window_spent"], acct["window_start_ms"], now)


def vault_remaining(acct, now):
    return max(acct["safety"]["vault_limit"] - window_decayed(acct, now), 0)


# ---------------------------------------------------------------- record forms

def safety_state(s):
    """A Safety of a transaction kind in the state's form (heirs as pairs)."""
    return {"guardians": list(s["guardians"]), "threshold": s["threshold"],
            "recovery_delay_ms": s["recovery_delay_ms"], "vault_limit": s["vault_limit"],
            "vault_delay_ms": s["vault_delay_ms"], "canceller": s["canceller"],
            "heirs": [(h["address"], h["share_bps"]) for h in s["heirs"]],
            "inactivity_ms": s["inactivity_ms"]}


def meta_state(m):
    return (m["name"], m["symbol"], m["decimals"], m["url"])


def pubkey_len_ok(alg, pubkey):
    return len(pubkey) == ALG_PUBKEY_LEN[alg]


def payer_of(tx):
    return tx["sponsor"] if tx["sponsor"] is not None else tx["from"]
