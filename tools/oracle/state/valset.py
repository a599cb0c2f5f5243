"""Active set and proposer schedule: eligibility, water-filling, conversion
to the set, the epoch-change rule, capped weights, the validator-set hash,
the seeded values and the schedule."""
from .enc import Enc, sha3, ALG_ID, U64_MAX

SHUFFLE_TAG = b"QVL-SHUFFLE"
MAX_ACTIVE = 100


def order_key(pair):
    addr, w = pair
    return (-w, addr)


def key_matches(v, account):
    """account: None (no account), "no_key" (account without key), or (alg, pubkey)."""
    if account is None or account == "no_key":
        return True
    return account == (v["alg"], v["pubkey"])


def eligible(validators, accounts, r_min):
    """validators: dict address -> record (stake, delegated, jailed,
    key_replaced_at, alg, pubkey); accounts: dict address -> account key
    form of key_matches (missing address = no account)."""
    out = []
    for addr in sorted(validators):
        v = validators[addr]
        if v["jailed"]:
            continue
        if v["stake"] == 0:
            continue
        if v["stake"] + v["delegated"] < r_min:
            continue
        if v["key_replaced_at"] != 0:
            continue
        if not key_matches(v, accounts.get(addr)):
            continue
        out.append((addr, v["stake"] + v["delegated"]))
    out.sort(key=order_key)
    return out


def water_fill(pairs):
    """Caps the largest weights in place; order and addresses unchanged."""
    n = len(pairs)
    if n <= 3:
        return
    cap = 3333 if n < 20 else 500
    ws = sorted((w for _, w in pairs), reverse=True)
    r = sum(ws)
    k = 0
    while True:
        if k * cap >= 10_000:
            return
        level = min(cap * r // (10_000 - k * cap), U64_MAX)
        if ws[k] <= level:
            break
        r -= ws[k]
        k += 1
        if k == n:
            return
    if k > 0:
        for i, (a, w) in enumerate(pairs):
            pairs[i] = (a, min(w, level))


def water_fill_by_definition(weights):
    """The rule as the state-model summary words it: the smallest k for which
    L = floor(c * T_k / (10000 - k c)) is at least the (k+1)-th largest."""
    n = len(weights)
    if n <= 3:
        return list(weights)
    c = 3333 if n < 20 else 500
    ws = sorted(weights, reverse=True)
    for k in range(n):
        if k * c >= 10_000:
            return list(weights)
        t_k = sum(ws[k:])
        level = min(c * t_k // (10_000 - k * c), U64_MAX)
        if level >= ws[k]:
            if k == 0:
                return list(weights)
            return [min(w, level) for w in weights]
    return list(weights)


def to_set(pairs):
    return sorted([(a, w) for a, w in pairs if w != 0], key=order_key)


def first_active(elig):
    top = list(elig[:MAX_ACTIVE])
    water_fill(top)
    return to_set(top)


def next_active_set(active, elig):
    old = dict(active)
    if not old:
        return first_active(elig)
    cap = sum(old.values()) * 3333 // 10_000
    budget = cap
    nxt = [p for p in elig if p[0] in old]
    newcomers = [p for p in elig if p[0] not in old]
    added = set()
    for c in newcomers:
        if len(nxt) < MAX_ACTIVE:
            nxt.append(c)
            added.add(c[0])
            continue
        cands = [i for i, p in enumerate(nxt) if p[0] not in added]
        if not cands:
            break
        wi = min(cands, key=lambda i: (nxt[i][1], [-b for b in nxt[i][0]]))
        w = nxt[wi]
        if c[1] * 10_000 <= w[1] * 11_000:
            break
        ow = old.get(w[0], 0)
        if ow > budget:
            break
        budget -= ow
        nxt[wi] = nxt[-1]
        nxt.pop()
        nxt.append(c)
        added.add(c[0])
    water_fill(nxt)
    increase = sum(max(0, w - old.get(a, 0)) for a, w in nxt)
    if increase > cap:
        for i, (a, w) in enumerate(nxt):
            o = old.get(a, 0)
            if w > o:
                nxt[i] = (a, o + (w - o) * cap // increase)
        water_fill(nxt)
    return to_set(nxt)


def capped_weight(validators, accounts, member):
    addr, weight = member
    v = validators.get(addr)
    if v is None or v["stake"] == 0 or v["key_replaced_at"] != 0:
        return 0
    acct = accounts.get(addr)
    if acct is not None and acct != "no_key" and acct != (v["alg"], v["pubkey"]):
        return 0
    return min(v["stake"] + v["delegated"], weight)


def refresh_active(active, validators, accounts):
    out = []
    for m in active:
        w = capped_weight(validators, accounts, m)
        if w != 0:
            out.append((m[0], w))
    return out


def validators_hash(entries):
    """entries: list of (address, weight, alg, pubkey) in set order."""
    e = Enc(b"QVL-VALSET").u32(len(entries))
    for a, w, alg, pk in entries:
        e.addr(a).u64(w).u8(ALG_ID[alg]).bytes(pk)
    return sha3(e.done())


def seeded(seed, index):
    assert len(seed) == 32
    return int.from_bytes(sha3(SHUFFLE_TAG + seed + index.to_bytes(8, "big"))[:8], "big")


def build_schedule(active, seed):
    n = len(active)
    members = list(active)
    for j in range(n - 1, 0, -1):
        g = seeded(seed, j) % (j + 1)
        members[j], members[g] = members[g], members[j]
    total = sum(w for _, w in members) or 1
    quotas = [max(1, w * 1000 // total) for _, w in members]
    s = sum(quotas)
    counters = [0] * n
    sched = []
    for _ in range(s):
        for i in range(n):
            counters[i] += quotas[i]
        best = 0
        for i in range(1, n):
            if counters[i] > counters[best]:
                best = i
        counters[best] -= s
        sched.append(members[best][0])
    if sched:
        r = seeded(seed, 0) % len(sched)
        sched = sched[r:] + sched[:r]
    for (a, _), q in zip(members, quotas):
        assert sched.count(a) == q
    return sched
