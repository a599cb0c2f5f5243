"""Staking and delegation: own bonds, delegations with shares, settlement of
delegator rewards, and the six staking kinds."""
from state import records as R
from state import valset as VS
from state.enc import address_from_pubkey
from state.ledger import account_keys_view

from .common import (Refusal, ExecFault, COIN, REWARD_SCALE, U128_MAX, account, add_pending,
                     credit, safety)
from .pending import debit, vault_admits

MIN_FIRST_BOND = 1 * COIN
MAX_COMMISSION_BPS = 10_000


def delegation_value(v, shares):
    if v["delegator_shares"] == 0:
        return 0
    if shares == v["delegator_shares"]:
        return v["delegated"]
    p = shares * v["delegated"]
    assert p <= U128_MAX, "delegation value overflow"
    return p // v["delegator_shares"]


def delegation(st, validator, delegator):
    v = st["c"]["validators"].get(validator)
    if v is None:
        raise Refusal("unknown validator")
    d = v["delegators"].get(delegator)
    if d is None:
        raise Refusal("no delegation to this validator")
    return v, d


def settle(st, validator, delegator):
    v = st["c"]["validators"].get(validator)
    if v is None:
        raise ExecFault("unknown validator")
    d = v["delegators"].get(delegator)
    if d is None:
        return
    shares, index, height = d
    p = shares * (v["reward_index"] - index)
    if p > U128_MAX:
        raise ExecFault("reward overflow")
    reward = p // REWARD_SCALE
    v["delegators"][delegator] = (shares, v["reward_index"], height)
    if v["reward_pool"] < reward:
        raise ExecFault("reward pool underflow")
    v["reward_pool"] -= reward
    credit(st, delegator, reward)


def _key_differs(st, addr, v):
    a = account(st, addr)
    return a is not None and a["key"] is not None and a["key"] != (v["alg"], v["pubkey"])


# ---------------------------------------------------------------- bond

def check_bond_rules(st, sender, amount):
    v = st["c"]["validators"].get(sender)
    if amount == 0:
        raise Refusal("zero bond")
    if v is None and amount < MIN_FIRST_BOND:
        raise Refusal(f"a new validator must bond at least {MIN_FIRST_BOND} units")
    a = account(st, sender)
    if v is None and a is not None and a["key"] is not None \
            and address_from_pubkey(a["key"][0], a["key"][1]) != sender:
        raise Refusal("a recovery replaced this account's key, so its address is not derived from it: "
                      "bond from a new address")
    if v is not None and v["jailed"]:
        raise Refusal("jailed validator cannot re-bond")
    if v is not None and (v["key_replaced_at"] != 0 or _key_differs(st, sender, v)):
        raise Refusal("a recovery replaced this validator's key: unbond, then bond from a new address")


def add_bond(st, sender, amount):
    vals = st["c"]["validators"]
    v = vals.get(sender)
    if v is None:
        alg, pk = account(st, sender)["key"]
        v = R.new_validator(alg, pk, 0)
        v["since_height"] = st["height"] + 1
        vals[sender] = v
    v["stake"] += amount


def check_bond(st, tx, now):
    check_bond_rules(st, tx["from"], tx["kind"]["amount"])
    return tx["kind"]["amount"]


def exec_bond(st, tx, now):
    sender, amount = tx["from"], tx["kind"]["amount"]
    debit(st, sender, amount)
    if not vault_admits(st, sender, amount, now):
        add_pending(st, sender, safety(account(st, sender))["vault_delay_ms"], now,
                    {"type": "bond", "amount": amount})
        return
    add_bond(st, sender, amount)


# ---------------------------------------------------------------- unbond

def check_unbond(st, tx, now):
    sender, amount = tx["from"], tx["kind"]["amount"]
    c = st["c"]
    v = c["validators"].get(sender)
    if v is None or not 1 <= amount <= v["stake"]:
        raise Refusal("cannot unbond more than staked")
    if any(f["validator"] == sender for f in c["recent_faults"]):
        raise Refusal("jailed for an equivocation: unbonding is possible once the fault window "
                      "(one epoch) has ended")
    if any(a == sender for a, _ in c["active"]) and amount == v["stake"]:
        keys = account_keys_view(c)
        others = sum(VS.capped_weight(c["validators"], keys, m) for m in c["active"] if m[0] != sender)
        if others == 0:
            raise Refusal("unbonding this would leave no active validator")
    return 0


def push_unbonding(st, address, amount, release_ms, validator, bonded_height):
    q = st["c"]["unbonding"]
    q["entries"][q["next_id"]] = {"address": address, "amount": amount, "release_ms": release_ms,
                                  "validator": validator, "bonded_height": bonded_height}
    q["next_id"] += 1


def exec_unbond(st, tx, now):
    sender, amount = tx["from"], tx["kind"]["amount"]
    st["c"]["validators"][sender]["stake"] -= amount
    push_unbonding(st, sender, amount, now + st["params"]["unbonding_ms"], None, 0)


# ---------------------------------------------------------------- delegate

def check_delegate_rules(st, sender, validator, amount):
    if amount == 0:
        raise Refusal("zero delegation")
    if validator == sender:
        raise Refusal("a validator bonds its own stake with `bond`")
    v = st["c"]["validators"].get(validator)
    if v is None:
        raise Refusal("unknown validator")
    if v["jailed"]:
        raise Refusal("this validator is jailed for equivocation")
    if v["stake"] == 0:
        raise Refusal("this validator has no stake of its own")
    if v["key_replaced_at"] != 0 or _key_differs(st, validator, v):
        raise Refusal("this validator's key was replaced by a recovery; it cannot validate")
    if v["delegator_shares"] > 0:
        if v["delegated"] == 0:
            raise Refusal("validator's delegated stake was fully slashed")
        if amount * v["delegator_shares"] > U128_MAX:
            raise Refusal("share overflow")
        if amount * v["delegator_shares"] < v["delegated"]:
            raise Refusal("delegation too small")


def add_delegation(st, sender, validator, amount):
    settle(st, validator, sender)
    v = st["c"]["validators"][validator]
    if v["delegator_shares"] == 0:
        shares = amount
    else:
        if v["delegated"] == 0:
            raise ExecFault("validator's delegated stake was fully slashed")
        if amount * v["delegator_shares"] > U128_MAX:
            raise ExecFault("share overflow")
        shares = amount * v["delegator_shares"] // v["delegated"]
    if shares == 0:
        raise ExecFault("delegation too small")
    old = v["delegators"].get(sender, (0, v["reward_index"], st["height"] + 1))
    v["delegators"][sender] = (old[0] + shares, old[1], old[2])
    v["delegator_shares"] += shares
    v["delegated"] += amount


def check_delegate(st, tx, now):
    k = tx["kind"]
    check_delegate_rules(st, tx["from"], k["validator"], k["amount"])
    return k["amount"]


def exec_delegate(st, tx, now):
    k = tx["kind"]
    sender = tx["from"]
    debit(st, sender, k["amount"])
    if not vault_admits(st, sender, k["amount"], now):
        add_pending(st, sender, safety(account(st, sender))["vault_delay_ms"], now,
                    {"type": "delegate", "validator": k["validator"], "amount": k["amount"]})
        return
    add_delegation(st, sender, k["validator"], k["amount"])


# ---------------------------------------------------------------- undelegate

def check_undelegate(st, tx, now):
    k = tx["kind"]
    v, d = delegation(st, k["validator"], tx["from"])
    value = delegation_value(v, d[0])
    if not 1 <= k["amount"] <= value:
        raise Refusal(f"can undelegate at most {value}")
    return 0


def release_pool_if_empty(st, v):
    if not v["delegators"]:
        st["c"]["reserve"] += v["reward_pool"]
        v["reward_pool"] = 0


def exec_undelegate(st, tx, now):
    k = tx["kind"]
    sender, amount = tx["from"], k["amount"]
    settle(st, k["validator"], sender)
    v = st["c"]["validators"][k["validator"]]
    shares, index, height = v["delegators"][sender]
    if amount == delegation_value(v, shares):
        removed = shares
    else:
        q, r = divmod(amount * v["delegator_shares"], v["delegated"])
        removed = min(shares, q + (1 if r else 0))
    v["delegator_shares"] -= removed
    v["delegated"] -= amount
    if shares > removed:
        v["delegators"][sender] = (shares - removed, index, height)
    else:
        del v["delegators"][sender]
    release_pool_if_empty(st, v)
    push_unbonding(st, sender, amount, now + st["params"]["unbonding_ms"], k["validator"], height)


# ---------------------------------------------------------------- claim_rewards

def check_claim_rewards(st, tx, now):
    delegation(st, tx["kind"]["validator"], tx["from"])
    return 0


def exec_claim_rewards(st, tx, now):
    settle(st, tx["kind"]["validator"], tx["from"])


# ---------------------------------------------------------------- set_commission

def check_set_commission(st, tx, now):
    if tx["from"] not in st["c"]["validators"]:
        raise Refusal("only a validator can set a commission")
    if tx["kind"]["commission_bps"] > MAX_COMMISSION_BPS:
        raise Refusal("commission is at most 10,000 bps (100%)")
    return 0


def exec_set_commission(st, tx, now):
    v = st["c"]["validators"][tx["from"]]
    rate = tx["kind"]["commission_bps"]
    pc = v["pending_commission"]
    if pc is not None and pc[1] <= now:
        v["commission_bps"] = pc[0]
        v["pending_commission"] = None
    if rate > v["commission_bps"]:
        v["pending_commission"] = (rate, now + st["params"]["unbonding_ms"])
    else:
        v["commission_bps"] = rate
        v["pending_commission"] = None
