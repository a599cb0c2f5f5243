"""Execution of a checked transaction: the frame (accounts created, key
registered, nonce and activity, HTLC settlement, fee and tip, the payer's
vault window, reserve and proposer) and then the kind's effect."""
from records.txs import tx_size
from state import records as R
from state.enc import U64_MAX

from .common import ExecFault, account, account_for_change, credit, decayed, has_vault, payer_of, sat_add
from .check import created_accounts, surcharge
from .kinds import RULES


def execute_tx(st, tx, proposer, now):
    """Applies a transaction that passed the check. Raises ExecFault when the
    block would be refused (the working copy is then left as it is)."""
    c = st["c"]
    fee = surcharge(st, tx) + c["base_fee"] * tx_size(tx)
    if fee > U64_MAX:
        raise ExecFault("fee overflow")
    payer = payer_of(tx)
    for addr in created_accounts(st, tx):
        c["accounts"][addr] = R.new_account()
    sender = account(st, tx["from"])
    if sender["key"] is None:
        sender["key"] = (tx["alg"], tx["pubkey"])
    assert sender["nonce"] < U64_MAX, "nonce overflow"
    sender["nonce"] += 1
    sender["last_active_ms"] = now
    k = tx["kind"]
    if k["type"] in ("htlc_claim", "htlc_refund"):
        h = c["htlcs"].pop(k["id"], None)
        if h is None:
            raise ExecFault(f"no open HTLC {k['id']}")
        credit(st, h["recipient"] if k["type"] == "htlc_claim" else h["sender"], h["amount"])
    pa = account(st, payer)
    if pa is None:
        raise ExecFault("fee payer has no account")
    fee_tip = fee + tx["tip"]
    if fee_tip > U64_MAX:
        raise ExecFault("fee overflow")
    if pa["balance"] < fee_tip:
        raise ExecFault("payer cannot pay the fee")
    pa["balance"] -= fee_tip
    if has_vault(pa):
        pa["window_spent"] = sat_add(decayed(pa["window_spent"], pa["window_start_ms"], now), fee_tip)
        pa["window_start_ms"] = now
    if c["reserve"] + fee > U64_MAX:
        raise ExecFault("reserve overflow")
    c["reserve"] += fee
    c["total_fees_to_reserve"] = sat_add(c["total_fees_to_reserve"], fee)
    account_for_change(st, proposer)
    credit(st, proposer, tx["tip"])
    RULES[k["type"]][1](st, tx, now)
