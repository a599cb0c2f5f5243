"""Every wallet command that sends a transaction, end to end.

Four validators from init-local, four `run` processes, and every transaction
subcommand of the wallet run through the real program against the nodes'
HTTP APIs (each command goes to the next node in turn): the faucet, coin
transfers by address and by @name, a sponsored transaction, bonding,
unbonding, delegation, rewards and commission, protection with a vault,
a cancel key, guardians and heirs, a delayed transfer cancelled and one
carried out, a guardian recovery to its end, an inheritance, heartbeats,
issued assets (issue, mint, send, freeze, clawback, burn, update), HTLCs
claimed and refunded, and names. Every balance the steps touch is checked
to the unit: the fee of a transaction is the base fee times the size the
command printed, plus the surcharges of the ledger.

Time. The ledger's own limits make several steps wait: a recovery at least
a day, an inheritance a day of inactivity, a vault delay an hour, an HTLC
ten minutes, unbonding and a commission raise half an hour (init-local).
These are constants of the ledger, not of the genesis, so the scenario
moves the nodes' wall clock instead: once everything that must wait has
been set going, all four nodes are stopped and started again with their
clock 25 hours ahead (libfaketime, only for the node processes, with a
small shim built here that keeps its hands off timerfd; the node's own
stale-head guard is switched off for that restart with
QUORVELER_ALLOW_STALE_SYNC=1, since a head 25 hours old is exactly what it
guards against). The first block after the restart carries out every due
action, and the rest of the scenario runs in the new time.

Genesis edits: a block time of 500 ms (init-local writes 2 s) so that the
rounds of transactions do not wait on the block clock, with init-local's
heartbeat at 2 s; nothing else.

Independent steps run in rounds: every scenario thread below submits its
next transaction, one per acting account, then the round waits until each
sender's nonce has moved on every node, and checks the balances of every
account the round touched. Refused commands are checked on their own:
exit status 1, the node's refusal on standard error, and the account as it
was.
"""

import hashlib
import itertools
import json
import os
import re
import secrets
import shutil
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor

from localnet import Failed, Network, eventually, log, main

COIN = 100_000_000
NEW_ACCOUNT = 100_000  # the surcharge for each account a transaction creates
JUMP_S = 25 * 3600

FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"

# libfaketime (0.9.10) moves absolute timerfd deadlines by its offset even for the monotonic clock, so
# timerfd_settime fails for the "fire now" timers of Asio and the node's timers stall until some message
# wakes it. Loaded before libfaketime, this passes the call to the kernel unchanged.
TIMERFD_SHIM = r"""
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>
int timerfd_settime(int fd, int flags, const struct itimerspec* value, struct itimerspec* old) {
  return (int)syscall(SYS_timerfd_settime, fd, flags, value, old);
}
"""


def build_shim(root):
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        raise Failed("a C compiler is needed to build the timerfd shim for libfaketime")
    src, lib = os.path.join(root, "timerfd_shim.c"), os.path.join(root, "timerfd_shim.so")
    with open(src, "w") as f:
        f.write(TIMERFD_SHIM)
    subprocess.run([cc, "-shared", "-fPIC", "-O2", "-o", lib, src], check=True, capture_output=True)
    return lib


SUBMITTED = re.compile(r"^submitted (\S+) \((\d+) bytes, fee about (\d+)\.(\d{8}) coins, paid by (sender|sponsor);",
                       re.M)


def coins(text):
    """Exact units of a decimal coin amount such as "12.5"."""
    whole, _, frac = text.partition(".")
    return int(whole) * COIN + int((frac + "0" * 8)[:8])


class Actor:
    """A key file and the address it derives (after a recovery, a key acts for another account)."""

    def __init__(self, net, name, key=None):
        self.name = name
        if key is None:
            key, self.addr = net.keygen(name)
        else:
            self.addr = net.address(key)
        self.key = key
        self.hex = net.address(key, "--hex")

    def __repr__(self):
        return self.name


class Tx:
    """One transaction command of a thread: who signs, the subcommand and its options, and what it does to
    balances. `deltas` maps an Actor to units (the fee is added by the round); `created` counts the accounts
    it creates; `surcharge` is the ledger's extra fee of its kind; `at_least` lists actors whose balance may
    also rise by rewards the step settles."""

    def __init__(self, signer, cmd, *args, deltas=None, created=0, surcharge=0, sponsor=None, acting=None,
                 at_least=(), tip=None):
        self.signer = signer
        self.cmd = cmd
        self.args = [str(a) for a in args]
        self.deltas = dict(deltas or {})
        self.created = created
        self.surcharge = surcharge
        self.sponsor = sponsor
        self.acting = acting or signer
        self.at_least = set(at_least)
        self.tip = tip
        self.out = None
        self.size = None
        self.fee = None


class Refuse:
    """A command the node must refuse: exit 1, `text` on standard error, and `actors`' accounts unchanged."""

    def __init__(self, signer, cmd, *args, text, acting=None, actors=()):
        self.signer = signer
        self.cmd = cmd
        self.args = [str(a) for a in args]
        self.text = text
        self.acting = acting or signer
        self.actors = list(actors) or [self.acting]
        self.sponsor = self.tip = None


class Wait:
    """A thread waits until another has done something (a flag in Wallet.done)."""

    def __init__(self, *flags):
        self.flags = flags
        self.what = " and ".join(flags)

    def ready(self, done):
        return all(done.get(f) for f in self.flags)


class Jump:
    """Every thread waits here; then the nodes' clock moves on. `deltas`: what the due actions pay out."""

    def __init__(self, deltas=None):
        self.deltas = dict(deltas or {})


class Wallet:
    def __init__(self, net, shim):
        self.net = net
        self.shim = shim
        self.turn = itertools.count()
        # The commands of a round run side by side, as separate wallets would.
        self.pool = ThreadPoolExecutor(max_workers=8)
        self.clock_s = 0  # how far the nodes' clock is ahead
        self.inexact = set()  # validators: block rewards move their balances
        self.steps = 0
        self.done = {}

    # ----- the command line, spread over the nodes -----

    def next_node(self):
        return self.net.nodes[next(self.turn) % len(self.net.nodes)]

    def query(self, *args):
        return json.loads(self.net.cli(*args, "--rpc", self.next_node().rpc))

    def account(self, actor):
        return self.query("balance", actor.addr)

    def balance(self, actor):
        return int(self.account(actor)["balance_units"])

    def base_fee(self):
        return self.query("status")["base_fee_per_byte"]

    def signer_args(self, step):
        args = ["--key", step.signer.key]
        if step.acting is not step.signer:
            args += ["--from", step.acting.addr]
        if step.sponsor is not None:
            args += ["--sponsor-key", step.sponsor.key]
        if step.tip is not None:
            args += ["--tip", step.tip]
        return args

    # ----- rounds -----

    def submit(self, step, base_fee):
        node = self.next_node()
        nonce = node.get(f"/account/{step.acting.hex}")["nonce"]
        out = self.net.cli(step.cmd, *self.signer_args(step), *step.args, "--rpc", node.rpc)
        m = SUBMITTED.search(out)
        if not m:
            raise Failed(f"`{step.cmd}` printed no submission line:\n{out}")
        paid_by = "sponsor" if step.sponsor is not None else "sender"
        if m.group(5) != paid_by:
            raise Failed(f"`{step.cmd}` says the fee is paid by {m.group(5)}, expected {paid_by}")
        # The estimate is what the ledger charges, less the surcharge for accounts it creates.
        estimate = int(m.group(3)) * COIN + int(m.group(4))
        if estimate != base_fee * int(m.group(2)) + step.surcharge:
            raise Failed(f"`{step.cmd}` estimated a fee of {estimate} units for {m.group(2)} bytes at base fee "
                         f"{base_fee} and a surcharge of {step.surcharge}")
        step.out = out
        step.size = int(m.group(2))
        step.nonce = nonce + 1
        step.node = node
        log(f"  {step.acting} {step.cmd} {' '.join(step.args)} -> {m.group(1)[:16]}... ({step.size} bytes)")

    def refuse(self, step):
        before = [self.account(a) for a in step.actors]
        node = self.next_node()
        r = self.net.cli(step.cmd, *self.signer_args(step), *step.args, "--rpc", node.rpc, check=False)
        if r.returncode != 1 or step.text not in r.stderr:
            raise Failed(f"`{step.cmd} {' '.join(step.args)}` should be refused with \"{step.text}\"; it exited "
                         f"{r.returncode}\nstdout: {r.stdout}\nstderr: {r.stderr}")
        # Refusals run between rounds, when nothing else waits: an admitted transaction would show in the pool.
        if node.status()["mempool"] != 0:
            raise Failed(f"a refused `{step.cmd}` left a transaction in {node.name}'s pool")
        for a, b in zip(step.actors, before):
            after = self.account(a)
            for k in ("balance_units", "nonce", "assets", "pending"):
                if after[k] != b[k]:
                    raise Failed(f"a refused `{step.cmd}` changed {a}'s {k}: {b[k]} -> {after[k]}")
        log(f"  refused as it should be: {step.acting} {step.cmd} ({step.text})")

    def balances(self, actors):
        actors = list(actors)
        return dict(zip(actors, self.pool.map(self.balance, actors)))

    def check_deltas(self, before, deltas, at_least):
        after = self.balances(a for a in deltas if a not in self.inexact)
        for actor, d in deltas.items():
            if actor in self.inexact:
                continue
            got = after[actor] - before[actor]
            if got != d and not (actor in at_least and got >= d):
                raise Failed(f"{actor}'s balance moved by {got} units, expected {d}"
                             f"{' or more' if actor in at_least else ''}")

    def run_round(self, steps):
        fee = self.base_fee()
        touched = set()
        for s in steps:
            touched |= set(s.deltas) | {s.sponsor or s.acting}
        before = self.balances(touched)
        list(self.pool.map(lambda s: self.submit(s, fee), steps))
        self.steps += len(steps)
        # Final on every node before balances are read from any of them.
        for s in steps:
            for n in self.net.nodes:
                self.net.wait_nonce(n, s.acting.hex, s.nonce)
        if self.base_fee() != fee:
            raise Failed("the base fee moved during a round; fees cannot be checked exactly")
        deltas, at_least = {}, set()
        for s in steps:
            s.fee = fee * s.size + s.surcharge + NEW_ACCOUNT * s.created
            payer = s.sponsor or s.acting
            # The tip goes to the proposer on top of the fee (validators are not checked to the unit).
            deltas[payer] = deltas.get(payer, 0) - s.fee - (coins(s.tip) if s.tip else 0)
            for a, d in s.deltas.items():
                deltas[a] = deltas.get(a, 0) + d
            at_least |= s.at_least
        self.check_deltas(before, deltas, at_least)

    def run_threads(self, threads):
        """Runs the generators in rounds: each yields a Tx (sent with the others of the round, one per acting
        account), a Refuse (checked at once), a Wait (until its condition holds) or a Jump (when every thread
        has reached one). A Tx comes back through send() once it is final, with its size and fee."""
        live = [[t, t.send(None)] for t in threads]
        while live:
            for e in live:
                while e[1] is not None:
                    if isinstance(e[1], Refuse):
                        self.refuse(e[1])
                    elif not (isinstance(e[1], Wait) and e[1].ready(self.done)):
                        break
                    e[1] = self.advance(e, None)
            live = [e for e in live if e[1] is not None]
            txs = [e for e in live if isinstance(e[1], Tx)]
            if txs:
                round_, used = [], set()
                for e in txs:
                    if e[1].acting not in used:
                        used.add(e[1].acting)
                        round_.append(e)
                log(f"round of {len(round_)}")
                self.run_round([e[1] for e in round_])
                for e in round_:
                    e[1] = self.advance(e, e[1])
            elif live and all(isinstance(e[1], Jump) for e in live):
                self.jump([e[1] for e in live])
                for e in live:
                    e[1] = self.advance(e, None)
            elif live:
                raise Failed("the scenario threads wait for each other: "
                             + ", ".join(e[1].what for e in live if isinstance(e[1], Wait)))
            live = [e for e in live if e[1] is not None]

    @staticmethod
    def advance(entry, value):
        try:
            return entry[0].send(value)
        except StopIteration:
            return None

    def audit(self):
        """`audit` on every node: each coin and each asset unit accounted for (it fails otherwise)."""
        for n in self.net.nodes:
            out = self.net.cli("audit", "--rpc", n.rpc)
            if "OK: every coin is accounted for" not in out:
                raise Failed(f"audit on {n.name}:\n{out}")

    # ----- the clock -----

    def jump(self, jumps):
        deltas = {}
        for j in jumps:
            for a, d in j.deltas.items():
                deltas[a] = deltas.get(a, 0) + d
        before = self.balances(deltas)
        net = self.net
        # Coins held by delayed transfers, HTLCs and unbonding are all in the books while they wait.
        self.audit()
        top = net.check_agree()
        moved = max(n.status()["last_block_time_ms"] for n in net.nodes) + (JUMP_S - 60) * 1000
        self.clock_s += JUMP_S
        log(f"moving the nodes' clock {JUMP_S // 3600} h on ({self.clock_s // 3600} h ahead) at height {top}")
        codes = net.stop()
        if any(c != 0 for c in codes.values()):
            raise Failed(f"a clean stop did not exit 0: {codes}")
        env = {"LD_PRELOAD": f"{self.shim}:{FAKETIME_LIB}", "FAKETIME": f"+{self.clock_s}",
               "FAKETIME_DONT_FAKE_MONOTONIC": "1", "QUORVELER_ALLOW_STALE_SYNC": "1"}
        for n in net.nodes:
            n.start(env=env)
        for n in net.nodes:
            n.wait_up()
        # The first block made in the new time carries out everything that fell due.
        now = eventually(lambda: min(n.status()["last_block_time_ms"] for n in net.nodes) >= moved
                         and net.nodes[0].status()["last_block_time_ms"], 60, "a block in the new time")
        self.check_deltas(before, deltas, set())
        log(f"the chain went on at {now} ms; due actions carried out")


# ----- the scenario threads -----
# Each is a generator over its own actors (a dict of them by name); the rounds interleave them.


def validator(w, actor):
    for v in w.query("validators")["validators"]:
        if v["address"] == actor.hex:
            return v
    raise Failed(f"{actor} is not in the validator list")


def asset_of(w, asset_id):
    for a in w.query("assets")["assets"]:
        if a["id"] == asset_id:
            return a
    raise Failed(f"asset {asset_id} is not listed")


def payments(w, a):
    """Transfers by address and by @name, a sponsored transfer, a refused overdraft."""
    alice, bob, carol = a["alice"], a["bob"], a["carol"]
    yield Tx(alice, "send", "--to", bob.addr, "--amount", "10", tip="0.015",
             deltas={alice: -coins("10"), bob: coins("10")})
    # Sponsored: the sender loses exactly the amount, the sponsor pays the fee.
    yield Tx(carol, "send", "--to", bob.addr, "--amount", "1.25", sponsor=alice,
             deltas={carol: -coins("1.25"), bob: coins("1.25")})
    # An address typed for the main network is refused before anything is signed.
    yield Refuse(alice, "send", "--to", w.net.address(bob.key, "--mainnet"), "--amount", "1",
                 text="an address you typed is a qvlr1... address, but this node's network uses tqvlr1... addresses",
                 actors=[alice, bob])
    # The first transaction of an account that holds nothing, paid by a sponsor: it creates the account
    # (the sponsor pays for that too) and registers its key.
    zed = a["zed"]
    yield Tx(zed, "heartbeat", sponsor=alice, created=1, deltas={zed: 0})
    acct = w.account(zed)
    if acct["nonce"] != 1 or acct["key_hash"] != zed.hex[2:]:
        raise Failed(f"a sponsored first transaction did not register the key: {acct}")
    over = w.balance(carol) // COIN + 1
    yield Refuse(carol, "send", "--to", bob.addr, "--amount", over, text="balance does not cover this",
                 actors=[carol, bob])
    yield Wait("bobby registered")
    t = yield Tx(alice, "send", "--to", "@bobby", "--amount", "2.5", deltas={alice: -coins("2.5"), bob: coins("2.5")})
    if f"@bobby is {bob.addr}" not in t.out:
        raise Failed(f"send to @bobby did not say whom it found:\n{t.out}")
    w.done["paid bobby"] = True


def names(w, a):
    """Register (the surcharge by length), look up, refuse a taken name, release, register again."""
    bob, carol = a["bob"], a["carol"]
    yield Tx(bob, "name-register", "--name", "bobby", surcharge=COIN)  # five characters: 1 coin
    if w.query("name", "@bobby")["address"] != bob.hex or w.account(bob)["name"] != "bobby":
        raise Failed("name-register did not bind bobby to bob")
    w.done["bobby registered"] = True
    yield Refuse(carol, "name-register", "--name", "bobby", text="the name bobby is taken")
    yield Wait("paid bobby", "asset sent to bobby")
    yield Tx(bob, "name-release")
    if w.query("name", "bobby")["address"] is not None or w.account(bob)["name"] is not None:
        raise Failed("name-release left the name bound")
    # Coins never go to a name that is no longer registered.
    yield Refuse(a["alice"], "send", "--to", "@bobby", "--amount", "1", text="@bobby is not registered",
                 actors=[a["alice"], bob])
    # A released name is free for anyone; four characters cost 10 coins.
    yield Tx(carol, "name-register", "--name", "bobby", surcharge=COIN)
    yield Tx(bob, "name-register", "--name", "bobb", surcharge=10 * COIN)
    if w.query("name", "bobby")["address"] != carol.hex or w.query("name", "bobb")["address"] != bob.hex:
        raise Failed("the names are not where they were registered")


def staking(w, a):
    """Bond, unbond (released after the unbonding period), a commission raise that waits and a cut that
    does not. Validators' balances take block rewards, so their stake is checked, not their balance."""
    v1, v2 = a["val1"], a["val2"]
    stake = coins(validator(w, v1)["stake"])
    yield Tx(v1, "bond", "--amount", "5")
    if coins(validator(w, v1)["stake"]) != stake + coins("5"):
        raise Failed("bond did not add 5 coins of stake")
    yield Tx(v1, "unbond", "--amount", "2")
    acct = w.account(v1)
    if coins(validator(w, v1)["stake"]) != stake + coins("3") or acct["unbonding"] != "2.00000000":
        raise Failed(f"unbond: stake {validator(w, v1)['stake']}, unbonding {acct['unbonding']}")
    yield Tx(v2, "set-commission", "--percent", "5")
    v = validator(w, v2)
    due = w.account(v2)["last_active_ms"] + w.query("status")["params"]["unbonding_ms"]
    if v["commission_bps"] != 0 or v["pending_commission"] != {"commission_bps": 500, "effective_ms": due}:
        raise Failed(f"a commission raise is not held for the unbonding period: {v['commission_bps']}, "
                     f"{v['pending_commission']}")
    before = w.balance(v1)
    yield Jump()
    if w.account(v1)["unbonding"] != "0.00000000" or w.balance(v1) < before + coins("2"):
        raise Failed("the unbonded coins were not released after the unbonding period")
    # A raise that has come due takes effect at the validator's next reward payment, which comes with the
    # next block it signed.
    eventually(lambda: validator(w, v2)["commission_bps"] == 500 and validator(w, v2)["pending_commission"] is None,
               30, "the commission raise in force after the unbonding period")
    yield Tx(v2, "set-commission", "--percent", "2.5")
    v = validator(w, v2)
    if v["commission_bps"] != 250 or v["pending_commission"] is not None:
        raise Failed(f"a commission cut did not apply at once: {v['commission_bps']}, {v['pending_commission']}")


def delegation(w, a):
    """Delegate, undelegate part (released after unbonding), claim the rewards accrued across the jump."""
    dora, v2 = a["dora"], a["val2"]
    yield Tx(dora, "delegate", "--validator", v2.addr, "--amount", "100", deltas={dora: -coins("100")})
    v = validator(w, v2)
    if coins(v["delegated"]) != coins("100") or v["delegators"] != 1:
        raise Failed(f"delegate: {v['delegated']} delegated by {v['delegators']}")
    # Undelegating settles the rewards accrued so far, so dora may gain a little more than nothing.
    yield Tx(dora, "undelegate", "--validator", v2.addr, "--amount", "40", at_least={dora})
    if coins(validator(w, v2)["delegated"]) != coins("60") or w.account(dora)["unbonding"] != "40.00000000":
        raise Failed("undelegate did not move 40 coins into unbonding")
    yield Jump(deltas={dora: coins("40")})
    before = w.balance(dora)
    t = yield Tx(dora, "claim-rewards", "--validator", v2.addr, at_least={dora})
    reward = w.balance(dora) - before + t.fee
    if reward <= 0:
        raise Failed("claim-rewards paid nothing")
    log(f"  dora claimed {reward} units of rewards")


def vault_and_heirs(w, a):
    """A vault with a cancel key and heirs: a transfer within the limit goes at once, one beyond it waits
    and is cancelled, another waits and is carried out; a heartbeat; the heirs inherit after the jump."""
    dave, bob, gina, heir1, heir2 = a["dave"], a["bob"], a["gina"], a["heir1"], a["heir2"]
    yield Tx(dave, "protect", "--vault-limit", "1", "--vault-delay-hours", "1", "--recovery-delay-hours", "0",
             "--canceller", gina.addr, "--heirs", f"{heir1.addr}:60,{heir2.addr}:40", "--inactivity-days", "1")
    want = {"canceller": gina.hex, "guardians": [], "threshold": 0, "recovery_delay_ms": 0,
            "vault_limit": str(coins("1")), "vault_delay_ms": 3_600_000, "inactivity_ms": 86_400_000,
            "heirs": [{"address": heir1.hex, "share_bps": 6000}, {"address": heir2.hex, "share_bps": 4000}]}
    if w.account(dave)["safety"] != want:
        raise Failed(f"protect: dave's safety is {w.account(dave)['safety']}")
    yield Tx(dave, "send", "--to", bob.addr, "--amount", "0.5", deltas={dave: -coins("0.5"), bob: coins("0.5")})
    # A delayed transfer to a new address creates that account at once (its surcharge is paid now).
    yield Tx(dave, "send", "--to", a["fresh"].addr, "--amount", "5", created=1, deltas={dave: -coins("5")})
    acct = w.account(dave)
    pending = acct["pending"]
    if len(pending) != 1 or pending[0]["action"] != {"type": "transfer", "to": a["fresh"].hex,
                                                     "amount": str(coins("5"))} \
            or pending[0]["execute_at_ms"] != acct["last_active_ms"] + 3_600_000:
        raise Failed(f"a transfer beyond the vault limit did not wait for the vault delay: {pending}")
    yield Refuse(bob, "cancel", "--account", dave.addr, "--id", pending[0]["id"], text="not allowed to cancel",
                 actors=[dave, bob])
    yield Tx(gina, "cancel", "--account", dave.addr, "--id", pending[0]["id"], deltas={dave: coins("5")})
    if w.account(dave)["pending"]:
        raise Failed("cancel left the delayed transfer in place")
    yield Tx(dave, "send", "--to", bob.addr, "--amount", "3", deltas={dave: -coins("3")})
    # Protection cannot be loosened at once: a new vault limit waits for the current vault delay.
    yield Tx(dave, "protect", "--vault-limit", "2", "--vault-delay-hours", "1", "--recovery-delay-hours", "0",
             "--canceller", gina.addr, "--heirs", f"{heir1.addr}:60,{heir2.addr}:40", "--inactivity-days", "1")
    acct = w.account(dave)
    if acct["safety"] != want or [p["action"]["type"] for p in acct["pending"]] != ["transfer", "set_safety"]:
        raise Failed(f"a second protect applied at once: {acct['safety']}, {acct['pending']}")
    active = acct["last_active_ms"]
    yield Tx(dave, "heartbeat")
    if w.account(dave)["last_active_ms"] <= active:
        raise Failed("heartbeat did not move last_active_ms")
    yield Refuse(heir1, "inherit", "--account", dave.addr, text="account is still active", actors=[dave, heir1])
    yield Wait("asset sent to dave")
    yield Jump(deltas={bob: coins("3")})
    acct = w.account(dave)
    if acct["pending"] or acct["safety"] != dict(want, vault_limit=str(coins("2"))):
        raise Failed(f"the delayed transfer and settings were not carried out: {acct}")
    x = w.balance(dave)
    share1 = x * 6000 // 10000
    # heir2 has no account yet: the claim creates it, and its sender pays for that.
    yield Tx(heir1, "inherit", "--account", dave.addr, created=1,
             deltas={dave: -x, heir1: share1, heir2: x - share1})
    # The asset units dave held are split the same way (3,333 units: 1,999 and 1,334).
    held = {h["asset"]: int(h["balance_units"]) for h in w.account(heir1)["assets"]}, \
        {h["asset"]: int(h["balance_units"]) for h in w.account(heir2)["assets"]}, w.account(dave)["assets"]
    aid = w.done["asset id"]
    if held[0].get(aid) != 1999 or held[1].get(aid) != 1334 or held[2]:
        raise Failed(f"inherited asset units: heir1 {held[0]}, heir2 {held[1]}, left on dave {held[2]}")


def recovery(w, a):
    """Guardians recover an account: a proposal the owner cancels, then a proposal and an approval that
    schedule it. A transfer the old key makes meanwhile waits behind the vault and is held while the recovery
    is scheduled. After the jump the recovery comes first: that transfer is cancelled and its coins are back,
    the new key controls the account and the old one is refused."""
    rita, rita2, erin, frank, gina, bob = a["rita"], a["rita2"], a["erin"], a["frank"], a["gina"], a["bob"]
    yield Tx(rita, "protect", "--guardians", f"{erin.addr},{frank.addr}", "--threshold", "2",
             "--recovery-delay-hours", "24", "--canceller", gina.addr, "--vault-limit", "1",
             "--vault-delay-hours", "1")
    safety = w.account(rita)["safety"]
    if (safety["guardians"], safety["threshold"], safety["recovery_delay_ms"], safety["canceller"]) != \
            ([erin.hex, frank.hex], 2, 86_400_000, gina.hex):
        raise Failed(f"protect: rita's safety is {safety}")
    yield Tx(erin, "recover-propose", "--account", rita.addr, "--new-key", rita2.key)
    rec = w.account(rita)["recovery"]
    if rec is None or rec["approvals"] != [erin.hex] or rec["execute_at_ms"] is not None:
        raise Failed(f"recover-propose: {rec}")
    yield Tx(rita, "recover-cancel", "--account", rita.addr)
    if w.account(rita)["recovery"] is not None:
        raise Failed("recover-cancel by the owner left the recovery")
    yield Tx(erin, "recover-propose", "--account", rita.addr, "--new-key", rita2.key)
    yield Tx(frank, "recover-approve", "--account", rita.addr, "--new-key", rita2.key)
    # The second approval reaches the threshold: due a day after the block that took it.
    rec = w.account(rita)["recovery"]
    if rec is None or rec["execute_at_ms"] != w.account(frank)["last_active_ms"] + 86_400_000 \
            or sorted(rec["approvals"]) != sorted([erin.hex, frank.hex]) or rec["new_key_hash"] != rita2.hex[2:]:
        raise Failed(f"the approved recovery is not scheduled a day on: {rec}")
    if not w.account(rita)["pending_suspended"]:
        raise Failed("a scheduled recovery does not hold the account's delayed actions")
    yield Refuse(rita, "recover-cancel", "--account", rita.addr, text="not allowed to cancel this recovery")
    yield Tx(rita, "send", "--to", bob.addr, "--amount", "5", deltas={rita: -coins("5")})
    if len(w.account(rita)["pending"]) != 1:
        raise Failed("the old key's transfer beyond the vault limit did not wait")
    yield Jump(deltas={rita: coins("5")})
    if w.account(rita)["pending"]:
        raise Failed("the recovery did not cancel the account's delayed transfer")
    acct = w.account(rita)
    if acct["key_hash"] != rita2.hex[2:] or acct["recovery"] is not None:
        raise Failed(f"the recovery was not carried out: key {acct['key_hash']}, recovery {acct['recovery']}")
    yield Refuse(rita, "send", "--to", bob.addr, "--amount", "1", text="bad signature", actors=[rita, bob])
    yield Tx(rita2, "send", "--to", bob.addr, "--amount", "0.5", acting=rita,
             deltas={rita: -coins("0.5"), bob: coins("0.5")})


def cooldown(w, a):
    """The cancel key stops a scheduled recovery: the guardians that approved it may not try again for the
    recovery delay; after the jump the cooldown is over and they may."""
    olga, olga2, erin, frank, gina = a["olga"], a["olga2"], a["erin"], a["frank"], a["gina"]
    yield Tx(olga, "protect", "--guardians", f"{erin.addr},{frank.addr}", "--threshold", "2",
             "--recovery-delay-hours", "24", "--canceller", gina.addr)
    yield Tx(erin, "recover-propose", "--account", olga.addr, "--new-key", olga2.key)
    yield Tx(frank, "recover-approve", "--account", olga.addr, "--new-key", olga2.key)
    if w.account(olga)["recovery"]["execute_at_ms"] is None:
        raise Failed("two approvals of two did not schedule olga's recovery")
    yield Tx(gina, "recover-cancel", "--account", olga.addr)
    acct = w.account(olga)
    until = w.account(gina)["last_active_ms"] + 86_400_000
    if acct["recovery"] is not None or acct["recovery_cooldown"] != {"until_ms": until,
                                                                     "guardians": sorted([erin.hex, frank.hex])}:
        raise Failed(f"the cancel key's cancel: recovery {acct['recovery']}, cooldown {acct['recovery_cooldown']}")
    yield Refuse(erin, "recover-propose", "--account", olga.addr, "--new-key", olga2.key,
                 text=f"the cancel key stopped this guardian's last recovery; it can take part again at {until} ms",
                 actors=[olga, erin])
    yield Jump()
    if w.account(olga)["recovery_cooldown"] is not None:
        raise Failed("an expired recovery cooldown was not removed")
    yield Tx(erin, "recover-propose", "--account", olga.addr, "--new-key", olga2.key)
    if w.account(olga)["recovery"]["approvals"] != [erin.hex]:
        raise Failed("a guardian past its cooldown could not propose")


def assets(w, a):
    """An asset with both powers: issue, mint, send (also to @name), freeze (a frozen holder is refused),
    clawback, unfreeze, burn, and renouncing the freeze power."""
    ivan, holly, bob = a["ivan"], a["holly"], a["bob"]
    yield Tx(ivan, "asset-issue", "--name", "Test Dollar", "--symbol", "TUSD", "--decimals", "2", "--freeze",
             "--clawback", surcharge=10 * COIN)
    mine = [x for x in w.query("assets")["assets"] if x["issuer"] == ivan.hex]
    if len(mine) != 1:
        raise Failed(f"asset-issue made {len(mine)} assets")
    got = mine[0]
    if (got["symbol"], got["name"], got["decimals"], got["supply_units"], got["issuer_powers"]["freeze"],
            got["issuer_powers"]["clawback"]) != ("TUSD", "Test Dollar", 2, "0", True, True):
        raise Failed(f"asset-issue: {got}")

    aid = mine[0]["id"]
    w.done["asset id"] = aid

    def holding(actor):
        """(units, frozen) of the asset on the actor's account, as `balance` shows it."""
        for h in w.account(actor)["assets"]:
            if h["asset"] == aid:
                return int(h["balance_units"]), h["frozen_by_issuer"]
        return 0, False

    def expect(what, supply, **units):
        got = asset_of(w, aid)
        if int(got["supply_units"]) != supply:
            raise Failed(f"{what}: supply {got['supply_units']} units, expected {supply}")
        for name, want in units.items():
            if holding(a[name])[0] != want:
                raise Failed(f"{what}: {name} holds {holding(a[name])[0]} units, expected {want}")
        return got

    # Amounts are typed in the asset's decimals (2): 500.00 is 50,000 units.
    yield Tx(ivan, "asset-mint", "--asset", aid, "--to", holly.addr, "--amount", "500.00")
    yield Tx(ivan, "asset-mint", "--asset", aid, "--to", ivan.addr, "--amount", "1000")
    expect("mint", 150_000, holly=50_000, ivan=100_000)
    yield Wait("bobby registered")
    t = yield Tx(ivan, "asset-send", "--asset", aid, "--to", "@bobby", "--amount", "100.5")
    if f"@bobby is {bob.addr}" not in t.out:
        raise Failed(f"asset-send to @bobby did not say whom it found:\n{t.out}")
    expect("asset-send", 150_000, ivan=89_950, bob=10_050)
    w.done["asset sent to bobby"] = True
    # Units for dave's heirs to inherit.
    yield Tx(ivan, "asset-send", "--asset", aid, "--to", a["dave"].addr, "--amount", "33.33")
    expect("asset-send", 150_000, ivan=86_617, dave=3_333)
    w.done["asset sent to dave"] = True
    yield Tx(ivan, "asset-freeze", "--asset", aid, "--account", holly.addr)
    if not holding(holly)[1] or asset_of(w, aid)["frozen_accounts"] != 1:
        raise Failed("asset-freeze did not freeze holly")
    yield Refuse(holly, "asset-send", "--asset", aid, "--to", bob.addr, "--amount", "1",
                 text="your account is frozen for this asset by its issuer", actors=[holly, bob])
    # A frozen holder can still be clawed back from; the supply does not change.
    yield Tx(ivan, "asset-clawback", "--asset", aid, "--account", holly.addr, "--amount", "20")
    got = expect("clawback", 150_000, holly=48_000, ivan=88_617)
    if got["clawed_back"] != "20.00":
        raise Failed(f"clawback: clawed_back {got['clawed_back']}")
    yield Tx(ivan, "asset-freeze", "--asset", aid, "--account", holly.addr, "--unfreeze")
    if holding(holly)[1]:
        raise Failed("asset-freeze --unfreeze left holly frozen")
    yield Tx(holly, "asset-burn", "--asset", aid, "--amount", "10")
    yield Tx(holly, "asset-send", "--asset", aid, "--to", bob.addr, "--amount", "0.5")
    got = expect("burn and send", 149_000, holly=46_950, bob=10_100)
    if got["burned"] != "10.00":
        raise Failed(f"burn: burned {got['burned']}")
    yield Tx(ivan, "asset-freeze", "--asset", aid, "--account", holly.addr)
    yield Tx(ivan, "asset-update", "--asset", aid, "--url", "https://example.org/tusd", "--renounce-freeze")
    got = asset_of(w, aid)
    if got["url"] != "https://example.org/tusd" or got["issuer_powers"]["freeze"] or got["frozen_accounts"] != 0 \
            or not got["issuer_powers"]["clawback"]:
        raise Failed(f"asset-update: {json.dumps(got, sort_keys=True)}")
    yield Refuse(ivan, "asset-freeze", "--asset", aid, "--account", holly.addr,
                 text="this asset was issued without a freeze power")
    # Behind a vault, a holder's asset transfers and burns always wait: the units leave the balance at
    # once and are held until the delay has passed (the audits before and after the jump count them).
    yield Tx(holly, "protect", "--vault-limit", "1", "--vault-delay-hours", "1", "--recovery-delay-hours", "0")
    yield Tx(holly, "asset-burn", "--asset", aid, "--amount", "5")
    yield Tx(holly, "asset-send", "--asset", aid, "--to", bob.addr, "--amount", "1")
    # Coins beyond the vault limit wait the same way, here a delegation.
    v2 = a["val2"]
    yield Tx(holly, "delegate", "--validator", v2.addr, "--amount", "2", deltas={holly: -coins("2")})
    expect("held burn and send", 149_000, holly=46_350, bob=10_100)
    if sorted(p["action"]["type"] for p in w.account(holly)["pending"]) != ["asset_transfer", "burn", "delegate"]:
        raise Failed(f"holly's burn, send and delegation did not wait: {w.account(holly)['pending']}")
    yield Jump()
    got = expect("held burn and send, carried out", 148_500, holly=46_350, bob=10_200)
    acct = w.account(holly)
    if got["burned"] != "15.00" or acct["pending"]:
        raise Failed(f"the held burn: burned {got['burned']}, pending {acct['pending']}")
    if [(d["validator"], d["value"]) for d in acct["delegations"]] != [(v2.hex, "2.00000000")]:
        raise Failed(f"the held delegation was not carried out: {acct['delegations']}")


def htlcs(w, a):
    """A contract claimed by a third party for its recipient; one claimed by a recipient that holds nothing
    and pays the fee out of the claim; one refunded after its timeout (the jump), when a claim is refused."""
    hana, bob, carol, yuri = a["hana"], a["bob"], a["carol"], a["yuri"]
    secret, secret2, secret3 = secrets.token_bytes(32), secrets.token_bytes(32), secrets.token_bytes(32)

    def lock(to, amount, key, created=0):
        # The shortest timeout the ledger accepts is ten minutes after the block time; leave a margin for
        # the block that takes it.
        timeout = w.query("status")["last_block_time_ms"] + 600_000 + 60_000
        return Tx(hana, "htlc-lock", "--recipient", to.addr, "--amount", amount, "--hash",
                  hashlib.sha256(key).hexdigest(), "--timeout-unix-ms", timeout, created=created,
                  deltas={hana: -coins(amount)})

    def contract(i, status):
        got = w.query("htlc", i)
        if got["status"] != status:
            raise Failed(f"HTLC {i} is {got['status']}, expected {status}: {got}")
        return got

    yield lock(bob, "7", secret)
    got = contract(1, "open")
    if (got["sender"], got["recipient"], got["amount"]) != (hana.hex, bob.hex, str(coins("7"))):
        raise Failed(f"HTLC 1: {got}")
    yield Refuse(carol, "htlc-claim", "--id", 1, "--preimage", secret2.hex(),
                 text="preimage does not match HTLC 1's hash", actors=[carol, bob])
    # Anyone may claim: carol pays the fee, the coins go to bob.
    yield Tx(carol, "htlc-claim", "--id", 1, "--preimage", secret.hex(), deltas={bob: coins("7")})
    if contract(1, "claimed")["preimage"] != secret.hex():
        raise Failed("the claimed HTLC does not show its preimage")
    # The lock creates yuri's account; yuri's first transaction is the claim, paid from what it claims.
    yield lock(yuri, "2", secret3, created=1)
    yield Tx(yuri, "htlc-claim", "--id", 2, "--preimage", secret3.hex(), deltas={yuri: coins("2")})
    contract(2, "claimed")
    yield lock(carol, "3", secret2)
    contract(3, "open")
    yield Refuse(hana, "htlc-refund", "--id", 3, text="HTLC 3 cannot be refunded before", actors=[hana, carol])
    yield Jump()
    # Every node's settlement index still shows the claims after the restart.
    for n in w.net.nodes:
        got = json.loads(w.net.cli("htlc", 1, "--rpc", n.rpc))
        if got["status"] != "claimed" or got["preimage"] != secret.hex():
            raise Failed(f"{n.name} shows HTLC 1 after the restart as {got}")
    yield Refuse(carol, "htlc-claim", "--id", 3, "--preimage", secret2.hex(), text="HTLC 3 expired at",
                 actors=[hana, carol])
    yield Tx(hana, "htlc-refund", "--id", 3, deltas={hana: coins("3")})
    contract(3, "refunded")


def more_payments(w, a):
    """The long version: more transfers, across the clock jump and a second one of its own."""
    alice, bob = a["alice"], a["bob"]
    for i in range(40):
        amount = f"{i % 9 + 1}.{i:02d}"
        if i in (10, 30):
            yield Jump()
        yield Tx(alice, "send", "--to", bob.addr, "--amount", amount,
                 deltas={alice: -coins(amount), bob: coins(amount)})


# ----- funding -----

# Coins each actor starts with; every one is sent by the wallet, from the faucet key or an actor funded
# before it (an actor with a budget passes that much on).
FUNDS = [("bob", "200", "100"), ("dora", "300", "150"), ("carol", "20", "0"), ("dave", "50", "0"),
         ("gina", "20", "0"), ("erin", "20", "0"), ("frank", "20", "0"), ("rita", "50", "0"),
         ("olga", "20", "0"), ("ivan", "50", "0"), ("holly", "20", "0"), ("heir1", "20", "0"),
         ("hana", "50", "0"), ("val1", "20", "0"), ("val2", "20", "0")]


def fund(w, a, faucet, alice):
    """Rounds of transfers from every account that can spare coins to the next ones that need them."""
    budget = {faucet: None, alice: coins("600")}
    todo = list(FUNDS)
    while todo:
        steps = []
        for src in list(budget):
            if not todo:
                break
            if budget[src] is not None and budget[src] < coins(todo[0][1]):
                continue
            name, amount, passes = todo.pop(0)
            dst = a[name]
            if budget[src] is not None:
                budget[src] -= coins(amount)
            # A validator's account exists from its first block reward; every other actor is new.
            created = 0 if dst in w.inexact and w.balance(dst) > 0 else 1
            steps.append(Tx(src, "send", "--to", dst.addr, "--amount", amount, created=created,
                            deltas={src: -coins(amount), dst: coins(amount)}))
            if coins(passes):
                budget[dst] = coins(passes)
        log(f"funding {', '.join(s.args[1][:12] for s in steps)}")
        w.run_round(steps)


def run(args, root):
    if not os.path.exists(FAKETIME_LIB):
        raise Failed(f"{FAKETIME_LIB} is missing: install libfaketime (scripts/install-deps does)")
    net = Network(args.program, root, validators=4, heartbeat_secs=2, block_time_ms=500)
    net.start()
    net.wait_height(1)
    w = Wallet(net, build_shim(root))
    names_ = ["alice", "bob", "carol", "dave", "gina", "erin", "frank", "rita", "rita2", "ivan", "holly",
              "heir1", "heir2", "hana", "dora", "zed", "fresh", "yuri", "olga", "olga2"]
    a = dict(zip(names_, w.pool.map(lambda n: Actor(net, n), names_)))
    a["val1"] = Actor(net, "val1", os.path.join(net.nodes[1].dir, "validator.key.json"))
    a["val2"] = Actor(net, "val2", os.path.join(net.nodes[2].dir, "validator.key.json"))
    w.inexact = {a["val1"], a["val2"]}
    faucet = Actor(net, "faucet", net.faucet_key)

    started = time.monotonic()
    log("the faucet")
    node0 = net.nodes[0]
    out = net.cli("faucet", a["alice"].addr, "--rpc", node0.rpc)
    if not out.startswith("faucet sent coins, tx "):
        raise Failed(f"faucet printed {out!r}")
    gift = node0.config()["faucet_coins"] * COIN
    eventually(lambda: w.balance(a["alice"]) == gift, 30, "the faucet's coins on alice's account")
    fund(w, a, faucet, a["alice"])

    threads = [payments(w, a), names(w, a), staking(w, a), delegation(w, a), vault_and_heirs(w, a),
               recovery(w, a), cooldown(w, a), assets(w, a), htlcs(w, a)]
    if args.long:
        threads.append(more_payments(w, a))
    w.run_threads(threads)

    w.audit()
    top = net.check_agree()
    log(f"{w.steps} transactions in {time.monotonic() - started:.1f} s; the four nodes agree up to height {top}")


if __name__ == "__main__":
    main(run, __doc__)
