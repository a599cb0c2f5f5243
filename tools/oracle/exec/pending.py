"""Delayed actions: the delay rule, storing an action, giving back what it
holds, the coin transfer and cancel_pending."""
from .common import (Refusal, ExecFault, account, account_for_change, add_pending, credit, has_vault,
                     sat_add, window_decayed, safety)
from . import assets as A


def return_held(st, entry):
    act = entry["action"]
    t = act["type"]
    if t in ("transfer", "bond", "delegate", "htlc_lock"):
        credit(st, entry["account"], act["amount"])
    elif t in ("asset_transfer", "burn"):
        A.credit_asset(st, st["c"]["assets"][act["asset"]], entry["account"], act["amount"])


def pending_of(st, addr):
    """Ids of the account's delayed actions, ascending."""
    return sorted(i for i, p in st["c"]["pending"].items() if p["account"] == addr)


# ---------------------------------------------------------------- delay rule

def projected_spend(st, tx, amount, fee_tip, now):
    """The sender's window after the transaction if it went through now: the
    decayed window, the fee and tip when the sender pays them, the amount.
    Saturating, as the execution adds it up."""
    a = account(st, tx["from"])
    p = window_decayed(a, now)
    if tx["sponsor"] is None:
        p = sat_add(p, fee_tip)
    return sat_add(p, amount)


def delayed_at_check(st, tx, now, fee_tip):
    """Whether execution will turn the transaction into a delayed action
    (set_safety left out: its limits do not apply)."""
    sender = account(st, tx["from"])
    if not has_vault(sender):
        return False
    k = tx["kind"]
    t = k["type"]
    limit = sender["safety"]["vault_limit"]
    if t in ("transfer", "bond", "delegate", "htlc_lock"):
        return projected_spend(st, tx, k["amount"], fee_tip, now) > limit
    if t == "mint":
        asset = st["c"]["assets"].get(k["asset"])
        return asset is not None and k["amount"] > A.mint_left(asset, now)
    if t in ("asset_transfer", "burn"):
        return True
    if t == "set_frozen":
        return not k["frozen"]
    if t == "update_asset":
        asset = st["c"]["assets"].get(k["asset"])
        raises = (asset is not None and k["mint_allowance"] is not None
                  and k["mint_allowance"] > asset["mint_allowance"])
        return k["renounce_freeze"] or k["renounce_clawback"] or raises
    return False


def vault_admits(st, addr, amount, now):
    """At execution, for transfer, bond, delegate and htlc_lock after the
    debit: True when the amount goes now (the window takes it), False when
    the sender's vault turns it into a delayed action (window unchanged)."""
    a = account(st, addr)
    if not has_vault(a):
        return True
    projected = sat_add(window_decayed(a, now), amount)
    if projected > a["safety"]["vault_limit"]:
        return False
    a["window_spent"] = projected
    a["window_start_ms"] = now
    return True


def debit(st, addr, amount):
    a = account_for_change(st, addr)
    if a["balance"] < amount:
        raise ExecFault("insufficient balance")
    a["balance"] -= amount


# ---------------------------------------------------------------- transfer

def check_transfer(st, tx, now):
    k = tx["kind"]
    if k["amount"] == 0:
        raise Refusal("zero transfer")
    if k["to"] == tx["from"]:
        raise Refusal("transfer to self")
    return k["amount"]


def exec_transfer(st, tx, now):
    k = tx["kind"]
    sender = tx["from"]
    debit(st, sender, k["amount"])
    if not vault_admits(st, sender, k["amount"], now):
        add_pending(st, sender, safety(account(st, sender))["vault_delay_ms"], now,
                    {"type": "transfer", "to": k["to"], "amount": k["amount"]})
        return
    credit(st, k["to"], k["amount"])


# ---------------------------------------------------------------- cancel_pending

def _cancel_selection(st, sender, acct_addr):
    """For id 0: the selected ids, or a refusal."""
    s = safety(account(st, acct_addr))
    ids = pending_of(st, acct_addr)
    if sender == acct_addr or (s is not None and s["canceller"] == sender):
        return ids
    if s is not None and sender in s["guardians"]:
        return [i for i in ids if st["c"]["pending"][i]["action"]["type"] != "set_safety"]
    raise Refusal("not allowed to cancel")


def check_cancel_pending(st, tx, now):
    k = tx["kind"]
    sender, owner, pid = tx["from"], k["account"], k["id"]
    if pid != 0:
        p = st["c"]["pending"].get(pid)
        if p is None:
            raise Refusal(f"no pending action {pid}")
        if p["account"] != owner:
            raise Refusal("pending action belongs to another account")
        s = safety(account(st, owner))
        allowed = sender == owner
        if s is not None:
            allowed = allowed or s["canceller"] == sender
            allowed = allowed or (p["action"]["type"] != "set_safety" and sender in s["guardians"])
        if not allowed:
            raise Refusal("not allowed to cancel")
    else:
        if not _cancel_selection(st, sender, owner):
            raise Refusal("nothing to cancel")
    return 0


def exec_cancel_pending(st, tx, now):
    k = tx["kind"]
    ids = [k["id"]] if k["id"] != 0 else _cancel_selection(st, tx["from"], k["account"])
    for i in ids:
        return_held(st, st["c"]["pending"].pop(i))
