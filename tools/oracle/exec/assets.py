"""Issued assets: balance operations, the daily mint allowance, the metadata
rules and the seven asset kinds.

Whether an address holds any asset is answered by walking the assets; the
node keeps a count per address for it, which is not part of the state root.
"""
from state.enc import U64_MAX

from .common import (Refusal, ExecFault, DAY_MS, account, add_pending, has_vault, decayed,
                     meta_state, sat_add)


def asset(st, aid):
    a = st["c"]["assets"].get(aid)
    if a is None:
        raise Refusal(f"no asset {aid}")
    return a


def asset_balance(a, holder):
    return a["balances"].get(holder, 0)


def holds_any(st, holder):
    return any(holder in a["balances"] for a in st["c"]["assets"].values())


def debit_asset(a, holder, amount):
    if holder not in a["balances"]:
        raise ExecFault("no asset balance")
    if a["balances"][holder] < amount:
        raise ExecFault("insufficient asset balance")
    a["balances"][holder] -= amount
    if a["balances"][holder] == 0:
        del a["balances"][holder]


def credit_asset(st, a, holder, amount):
    n = a["balances"].get(holder, 0) + amount
    assert n <= U64_MAX, "asset balance overflow"
    a["balances"][holder] = n


def mint_units(st, a, holder, amount):
    if a["minted"] + amount > U64_MAX or a["supply"] + amount > U64_MAX:
        raise ExecFault("asset supply would overflow")
    a["minted"] += amount
    a["supply"] += amount
    credit_asset(st, a, holder, amount)


def burn_units(a, amount):
    if a["burned"] + amount > U64_MAX:
        raise ExecFault("burn counter overflow")
    if a["supply"] < amount:
        raise ExecFault("burn exceeds supply")
    a["burned"] += amount
    a["supply"] -= amount


def mint_left(a, now):
    elapsed = max(now - a["mint_spent_ms"], 0)
    if elapsed > DAY_MS - 1:
        return a["mint_allowance"]
    return max(a["mint_allowance"] - decayed(a["mint_spent"], a["mint_spent_ms"], now), 0)


def _has_control(text):
    return any(ord(ch) < 32 or 127 <= ord(ch) <= 159 for ch in text)


def validate_url(url):
    if len(url.encode("utf-8")) > 256:
        raise Refusal("url is limited to 256 bytes")
    if _has_control(url):
        raise Refusal("url contains control characters")


def validate_meta(m):
    if not 1 <= len(m["name"].encode("utf-8")) <= 64:
        raise Refusal("asset name must be 1-64 bytes")
    if _has_control(m["name"]):
        raise Refusal("asset name contains control characters")
    if not 1 <= len(m["symbol"].encode("utf-8")) <= 12:
        raise Refusal("asset symbol must be 1-12 characters")
    if any(not ("A" <= ch <= "Z" or "0" <= ch <= "9") for ch in m["symbol"]):
        raise Refusal("asset symbol must be A-Z and 0-9")
    if m["decimals"] > 18:
        raise Refusal("at most 18 decimals")
    validate_url(m["url"])


def _issuer_delay(st, addr):
    s = account(st, addr)["safety"]
    return max(s["recovery_delay_ms"], s["vault_delay_ms"])


# ---------------------------------------------------------------- issue_asset

def check_issue_asset(st, tx, now):
    validate_meta(tx["kind"]["meta"])
    if st["c"]["assets"] and max(st["c"]["assets"]) == U64_MAX:
        raise Refusal("no asset id left")
    return 0


def exec_issue_asset(st, tx, now):
    k = tx["kind"]
    assets = st["c"]["assets"]
    aid = max(assets) + 1 if assets else 1
    assets[aid] = {"issuer": tx["from"], "meta": meta_state(k["meta"]),
                   "powers": (k["powers"]["freeze"], k["powers"]["clawback"]),
                   "supply": 0, "minted": 0, "burned": 0, "clawed_back": 0, "balances": {},
                   "frozen": set(), "created_height": st["height"] + 1,
                   "mint_allowance": k["mint_allowance"], "mint_spent": 0, "mint_spent_ms": 0}


# ---------------------------------------------------------------- mint

def check_mint(st, tx, now):
    k = tx["kind"]
    a = asset(st, k["asset"])
    if a["issuer"] != tx["from"]:
        raise Refusal("only the issuer can mint")
    if k["amount"] == 0:
        raise Refusal("zero mint")
    if k["to"] in a["frozen"]:
        raise Refusal("recipient is frozen for this asset")
    if a["supply"] + k["amount"] > U64_MAX:
        raise Refusal("asset supply would overflow")
    return 0


def exec_mint(st, tx, now):
    k = tx["kind"]
    sender = tx["from"]
    a = st["c"]["assets"][k["asset"]]
    if has_vault(account(st, sender)):
        left = mint_left(a, now)
        if k["amount"] > left:
            add_pending(st, sender, account(st, sender)["safety"]["vault_delay_ms"], now,
                        {"type": "mint", "asset": k["asset"], "to": k["to"], "amount": k["amount"]})
            return
        a["mint_spent"] = a["mint_allowance"] - left + k["amount"]
        a["mint_spent_ms"] = now
    mint_units(st, a, k["to"], k["amount"])


# ---------------------------------------------------------------- asset_transfer

def check_asset_transfer(st, tx, now):
    k = tx["kind"]
    a = asset(st, k["asset"])
    if k["amount"] == 0:
        raise Refusal("zero transfer")
    if k["to"] == tx["from"]:
        raise Refusal("transfer to self")
    if tx["from"] in a["frozen"]:
        raise Refusal("your account is frozen for this asset by its issuer")
    if k["to"] in a["frozen"]:
        raise Refusal("recipient is frozen for this asset by its issuer")
    have = asset_balance(a, tx["from"])
    if have < k["amount"]:
        raise Refusal(f"insufficient asset balance: need {k['amount']}, have {have}")
    return 0


def exec_asset_transfer(st, tx, now):
    k = tx["kind"]
    sender = tx["from"]
    a = st["c"]["assets"][k["asset"]]
    debit_asset(a, sender, k["amount"])
    if has_vault(account(st, sender)):
        add_pending(st, sender, account(st, sender)["safety"]["vault_delay_ms"], now,
                    {"type": "asset_transfer", "asset": k["asset"], "to": k["to"], "amount": k["amount"]})
        return
    credit_asset(st, a, k["to"], k["amount"])


# ---------------------------------------------------------------- burn

def check_burn(st, tx, now):
    k = tx["kind"]
    a = asset(st, k["asset"])
    if k["amount"] == 0:
        raise Refusal("zero burn")
    if tx["from"] in a["frozen"]:
        raise Refusal("your account is frozen for this asset by its issuer")
    if asset_balance(a, tx["from"]) < k["amount"]:
        raise Refusal("insufficient asset balance")
    return 0


def exec_burn(st, tx, now):
    k = tx["kind"]
    sender = tx["from"]
    a = st["c"]["assets"][k["asset"]]
    debit_asset(a, sender, k["amount"])
    if has_vault(account(st, sender)):
        add_pending(st, sender, account(st, sender)["safety"]["vault_delay_ms"], now,
                    {"type": "burn", "asset": k["asset"], "amount": k["amount"]})
        return
    burn_units(a, k["amount"])


# ---------------------------------------------------------------- set_frozen

def check_set_frozen(st, tx, now):
    k = tx["kind"]
    a = asset(st, k["asset"])
    if a["issuer"] != tx["from"]:
        raise Refusal("only the issuer can freeze")
    if not a["powers"][0]:
        raise Refusal("this asset was issued without a freeze power")
    if k["account"] == tx["from"]:
        raise Refusal("the issuer cannot freeze itself")
    return 0


def exec_set_frozen(st, tx, now):
    k = tx["kind"]
    a = st["c"]["assets"][k["asset"]]
    if k["frozen"]:
        a["frozen"].add(k["account"])
    elif has_vault(account(st, tx["from"])):
        add_pending(st, tx["from"], _issuer_delay(st, tx["from"]), now,
                    {"type": "unfreeze", "asset": k["asset"], "account": k["account"]})
    else:
        a["frozen"].discard(k["account"])


# ---------------------------------------------------------------- clawback

def check_clawback(st, tx, now):
    k = tx["kind"]
    a = asset(st, k["asset"])
    if a["issuer"] != tx["from"]:
        raise Refusal("only the issuer can claw back")
    if not a["powers"][1]:
        raise Refusal("this asset was issued without a clawback power")
    if k["account"] == tx["from"]:
        raise Refusal("cannot claw back from the issuer")
    if k["amount"] == 0:
        raise Refusal("zero clawback")
    if asset_balance(a, k["account"]) < k["amount"]:
        raise Refusal("account holds less than that")
    return 0


def exec_clawback(st, tx, now):
    k = tx["kind"]
    a = st["c"]["assets"][k["asset"]]
    debit_asset(a, k["account"], k["amount"])
    credit_asset(st, a, a["issuer"], k["amount"])
    a["clawed_back"] = sat_add(a["clawed_back"], k["amount"])


# ---------------------------------------------------------------- update_asset

def check_update_asset(st, tx, now):
    k = tx["kind"]
    a = asset(st, k["asset"])
    if a["issuer"] != tx["from"]:
        raise Refusal("only the issuer can update an asset")
    validate_url(k["url"])
    return 0


def apply_update(a, renounce_freeze, renounce_clawback, mint_allowance):
    """The effect of an update without a vault (and of a delayed one when due)."""
    freeze, clawback = a["powers"]
    if renounce_freeze:
        freeze = False
        a["frozen"] = set()
    if renounce_clawback:
        clawback = False
    a["powers"] = (freeze, clawback)
    if mint_allowance is not None:
        a["mint_allowance"] = mint_allowance


def exec_update_asset(st, tx, now):
    k = tx["kind"]
    a = st["c"]["assets"][k["asset"]]
    name, symbol, decimals, _ = a["meta"]
    a["meta"] = (name, symbol, decimals, k["url"])
    if not has_vault(account(st, tx["from"])):
        apply_update(a, k["renounce_freeze"], k["renounce_clawback"], k["mint_allowance"])
        return
    new = k["mint_allowance"]
    raise_ = new is not None and new > a["mint_allowance"]
    if new is not None and not raise_:
        a["mint_allowance"] = new
    if k["renounce_freeze"] or k["renounce_clawback"] or raise_:
        add_pending(st, tx["from"], _issuer_delay(st, tx["from"]), now,
                    {"type": "update_asset", "asset": k["asset"], "renounce_freeze": k["renounce_freeze"],
                     "renounce_clawback": k["renounce_clawback"], "mint_allowance": new if raise_ else None})
