"""Account safety: the settings and their rules, guardian recovery, the
canceller's cool-down, inheritance and heartbeat."""
from state.enc import sha3, ALG_ID

from .common import (Refusal, ExecFault, account, account_for_change, add_pending, credit, sat_add,
                     safety_state, spendable, pubkey_len_ok)
from . import assets as A
from . import staking as S

MAX_GUARDIANS = 10
MAX_HEIRS = 10
MIN_RECOVERY_DELAY_MS = 86_400_000
MAX_DELAY_MS = 7_776_000_000
MIN_VAULT_LIMIT = 1_000_000
MAX_INACTIVITY_MS = 3_153_600_000_000


def validate_heirs(heirs):
    if any(not 1 <= bps <= 10_000 for _, bps in heirs):
        raise Refusal("each heir share must be between 1 and 10,000 bps")
    if sum(bps for _, bps in heirs) != 10_000:
        raise Refusal("heir shares must add up to 100% (10,000 bps)")


def validate_safety(addr, s):
    g = s["guardians"]
    if len(g) > MAX_GUARDIANS:
        raise Refusal(f"at most {MAX_GUARDIANS} guardians")
    if len(s["heirs"]) > MAX_HEIRS:
        raise Refusal(f"at most {MAX_HEIRS} heirs")
    if len(set(g)) != len(g):
        raise Refusal("duplicate guardian")
    if addr in g:
        raise Refusal("an account cannot guard itself")
    if g:
        if not 1 <= s["threshold"] <= len(g):
            raise Refusal("threshold must be between 1 and the number of guardians")
    elif s["threshold"] != 0:
        raise Refusal("threshold must be 0 without guardians")
    if s["canceller"] == addr:
        raise Refusal("the canceller must be a separate key")
    if g and s["recovery_delay_ms"] < MIN_RECOVERY_DELAY_MS:
        raise Refusal("with guardians, the recovery delay must be at least one day")
    if s["recovery_delay_ms"] > MAX_DELAY_MS or s["vault_delay_ms"] > MAX_DELAY_MS:
        raise Refusal("delays are limited to 90 days")
    if s["vault_limit"] > 0:
        if s["vault_delay_ms"] == 0:
            raise Refusal("a vault needs a delay")
        if s["vault_limit"] < MIN_VAULT_LIMIT:
            raise Refusal(f"a vault limit must be at least {MIN_VAULT_LIMIT} units (fees count against it)")
    if s["heirs"]:
        if s["inactivity_ms"] == 0:
            raise Refusal("inheritance needs an inactivity period")
        if s["inactivity_ms"] > MAX_INACTIVITY_MS:
            raise Refusal("the inactivity period is limited to 100 years")
        validate_heirs(s["heirs"])


def safety_of(st, addr):
    a = account(st, addr)
    if a is None or a["safety"] is None:
        raise Refusal("account has no safety settings")
    return a["safety"]


def check_cooldown(st, addr, guardian, now):
    cd = st["c"]["recovery_cooldowns"].get(addr)
    if cd is not None and now < cd["until_ms"] and guardian in cd["guardians"]:
        raise Refusal(f"the cancel key stopped this guardian's last recovery; it can take part again at "
                      f"{cd['until_ms']} ms")


# ---------------------------------------------------------------- set_safety

def check_set_safety(st, tx, now):
    validate_safety(tx["from"], safety_state(tx["kind"]["safety"]))
    return 0


def exec_set_safety(st, tx, now):
    sender = tx["from"]
    new = safety_state(tx["kind"]["safety"])
    acct = account_for_change(st, sender)
    cur = acct["safety"]
    if cur is not None and (cur["recovery_delay_ms"] > 0 or cur["vault_delay_ms"] > 0):
        pend = st["c"]["pending"]
        for i in sorted(pend):
            if pend[i]["account"] == sender and pend[i]["action"]["type"] == "set_safety":
                del pend[i]
        add_pending(st, sender, max(cur["recovery_delay_ms"], cur["vault_delay_ms"]), now,
                    {"type": "set_safety", "safety": new})
        return
    acct["safety"] = new


# ---------------------------------------------------------------- recovery

def check_propose_recovery(st, tx, now):
    k = tx["kind"]
    s = safety_of(st, k["account"])
    if tx["from"] not in s["guardians"]:
        raise Refusal("only a guardian can propose recovery")
    check_cooldown(st, k["account"], tx["from"], now)
    if not pubkey_len_ok(k["new_key"]["alg"], k["new_key"]["pubkey"]):
        raise Refusal("new key has the wrong length")
    r = st["c"]["recoveries"].get(k["account"])
    if r is not None and r["execute_at_ms"] is not None:
        raise Refusal("an approved recovery is already scheduled for this account")
    return 0


def exec_propose_recovery(st, tx, now):
    k = tx["kind"]
    s = account(st, k["account"])["safety"]
    at = sat_add(now, s["recovery_delay_ms"]) if 1 >= s["threshold"] else None
    st["c"]["recoveries"][k["account"]] = {"new_key": (k["new_key"]["alg"], k["new_key"]["pubkey"]),
                                           "approvals": {tx["from"]}, "execute_at_ms": at}


def key_hash(key):
    alg, pk = key
    return sha3(bytes([ALG_ID[alg]]) + pk)


def check_approve_recovery(st, tx, now):
    k = tx["kind"]
    s = safety_of(st, k["account"])
    if tx["from"] not in s["guardians"]:
        raise Refusal("only a guardian can approve recovery")
    check_cooldown(st, k["account"], tx["from"], now)
    r = st["c"]["recoveries"].get(k["account"])
    if r is None:
        raise Refusal("no recovery in progress")
    if key_hash(r["new_key"]) != k["new_key_hash"]:
        raise Refusal("approval is for a different key")
    if tx["from"] in r["approvals"]:
        raise Refusal("already approved")
    return 0


def exec_approve_recovery(st, tx, now):
    k = tx["kind"]
    s = account(st, k["account"])["safety"]
    r = st["c"]["recoveries"][k["account"]]
    r["approvals"] = {a for a in r["approvals"] | {tx["from"]} if a in s["guardians"]}
    if r["execute_at_ms"] is None and len(r["approvals"]) >= s["threshold"]:
        r["execute_at_ms"] = sat_add(now, s["recovery_delay_ms"])


def check_cancel_recovery(st, tx, now):
    k = tx["kind"]
    s = safety_of(st, k["account"])
    r = st["c"]["recoveries"].get(k["account"])
    if r is None:
        raise Refusal("no recovery in progress")
    sender = tx["from"]
    if not (s["canceller"] == sender or (sender == k["account"] and r["execute_at_ms"] is None)):
        raise Refusal("not allowed to cancel this recovery")
    return 0


def exec_cancel_recovery(st, tx, now):
    k = tx["kind"]
    addr = k["account"]
    s = account(st, addr)["safety"]
    r = st["c"]["recoveries"].pop(addr)
    if r["execute_at_ms"] is None or s["canceller"] != tx["from"]:
        return
    cds = st["c"]["recovery_cooldowns"]
    cd = cds.get(addr)
    if cd is None:
        cd = {"until_ms": sat_add(now, s["recovery_delay_ms"]), "guardians": set()}
        cds[addr] = cd
    if now >= cd["until_ms"]:
        cd["guardians"] = set()
    cd["until_ms"] = max(cd["until_ms"], sat_add(now, s["recovery_delay_ms"]))
    cd["guardians"] |= r["approvals"]


# ---------------------------------------------------------------- inheritance

def _unbonding_of(st, addr):
    q = st["c"]["unbonding"]["entries"]
    return [i for i in sorted(q) if q[i]["address"] == addr]


def _delegated_to(st, addr):
    vals = st["c"]["validators"]
    return [v for v in sorted(vals) if addr in vals[v]["delegators"]]


def check_claim_inheritance(st, tx, now):
    addr = tx["kind"]["account"]
    a = account(st, addr)
    if a is None:
        raise Refusal("unknown account")
    s = a["safety"]
    if s is None or not s["heirs"] or s["inactivity_ms"] == 0:
        raise Refusal("account has no inheritance set")
    validate_heirs(s["heirs"])
    if now < sat_add(a["last_active_ms"], s["inactivity_ms"]):
        raise Refusal("account is still active")
    v = st["c"]["validators"].get(addr)
    if not (spendable(a, now) > 0 or (v is not None and v["stake"] > 0) or A.holds_any(st, addr)
            or _delegated_to(st, addr) or _unbonding_of(st, addr)):
        raise Refusal("nothing to inherit")
    return 0


def split(amount, heirs):
    """Parts of amount by the heirs' shares; the last heir takes the rest."""
    parts = [amount * bps // 10_000 for _, bps in heirs[:-1]]
    return parts + [amount - sum(parts)]


def unbond_to_heirs(st, addr, heirs, release):
    c = st["c"]
    entries = []
    v = c["validators"].get(addr)
    if v is not None and v["stake"] > 0:
        entries.append((v["stake"], release, addr, 0))
        v["stake"] = 0
    for vaddr in _delegated_to(st, addr):
        S.settle(st, vaddr, addr)
        val = c["validators"][vaddr]
        shares, _, height = val["delegators"].pop(addr)
        value = S.delegation_value(val, shares)
        val["delegator_shares"] -= shares
        val["delegated"] -= value
        S.release_pool_if_empty(st, val)
        entries.append((value, release, vaddr, height))
    q = c["unbonding"]["entries"]
    for i in _unbonding_of(st, addr):
        u = q.pop(i)
        entries.append((u["amount"], u["release_ms"], u["validator"] if u["validator"] is not None else addr,
                        u["bonded_height"]))
    for amount, rel, val, height in entries:
        for (heir, _), part in zip(heirs, split(amount, heirs)):
            if part > 0:
                S.push_unbonding(st, heir, part, rel, val, height)


def exec_claim_inheritance(st, tx, now):
    addr = tx["kind"]["account"]
    a = account(st, addr)
    heirs = list(a["safety"]["heirs"])
    unbond_to_heirs(st, addr, heirs, now + st["params"]["unbonding_ms"])
    x = spendable(a, now)
    a["balance"] -= x
    parts = split(x, heirs)
    if sum(parts[:-1]) > x:
        raise ExecFault("heir shares exceed the balance")
    for (heir, _), part in zip(heirs, parts):
        credit(st, heir, part)
    for aid in sorted(st["c"]["assets"]):
        asset = st["c"]["assets"][aid]
        if addr not in asset["balances"] or addr in asset["frozen"]:
            continue
        units = asset["balances"].pop(addr)
        for (heir, _), part in zip(heirs, split(units, heirs)):
            target = addr if heir in asset["frozen"] else heir
            if part > 0:
                A.credit_asset(st, asset, target, part)


def check_heartbeat(st, tx, now):
    return 0


def exec_heartbeat(st, tx, now):
    pass
