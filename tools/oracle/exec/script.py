"""The driver of a scripted sequence: one evolving state, steps that build
and sign transactions from the model's own view of the state, run the check
and the execution, and record the vector lines. Every step states the
outcome its author meant; the driver stops when the model disagrees, so a
line of the file is both a rule applied and an intention confirmed."""
import json

from records.jsonio import dump
from records.txs import TX, signing_bytes, sponsor_sign_bytes, tx_new
from state import records as R
from state import ledger as L
from state.genesis import read_genesis

from .check import check_tx, fee_of
from .frame import execute_tx
from .sigs import Signer, SIG_LEN

def dumps(v):
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False)


class StopAfter(Exception):
    """Raised by the driver to hand back the state document after a given line."""

    def __init__(self, document):
        super().__init__("stopped")
        self.document = document


class Script:
    def __init__(self, labels):
        self.signer = Signer()
        self.k = {key.label: key for key in self.signer.make_keys(labels)}
        self.lines = []  # (op, input: str or tx step, expected)
        self.st = None
        self.now = 0
        self.proposer = None
        self.counts = {}
        self.stop_after = None  # a file line number: stop there with the state document

    def addr(self, who):
        return who if isinstance(who, bytes) else self.k[who].address

    def _add(self, line):
        self.lines.append(line)
        if self.stop_after == len(self.lines) + 1:
            raise StopAfter(L.write_document(self.st))

    def check_document(self):
        """The state document of the current state reads back to the same root."""
        back = L.read_document(json.loads(L.write_document(self.st)))
        assert L.state_root_of(L.sections(back)) == self.root(), "state document round trip"

    def comment(self, text):
        self._add(("#", text, None))

    # ------------------------------------------------------------ ops

    def genesis(self, doc, proposer):
        if self.st is not None:
            self.check_document()
        self.st = L.from_genesis(read_genesis(doc))
        self.now = doc["genesis_time_ms"]
        self.proposer = self.addr(proposer)
        self._add(("exec.genesis", dumps(doc), "ok:" + self.root().hex()))

    def height(self, h):
        self.st["height"] = h
        self._add(("exec.height", dumps({"height": h}), "ok"))

    def account(self, who):
        a = self.st["c"]["accounts"].get(self.addr(who))
        out = "none" if a is None else dumps(R.account_json(a))
        self._add(("exec.account", dumps({"address": self.addr(who).hex()}), out))
        return a

    def root(self):
        return L.state_root_of(L.sections(self.st))

    def acct(self, who):
        return self.st["c"]["accounts"].get(self.addr(who))

    def nonce(self, who):
        a = self.acct(who)
        return 0 if a is None else a["nonce"]

    def fee(self, who, kind, **opts):
        """The fee (surcharge included) the transaction would pay now."""
        return fee_of(self.st, self.build(who, kind, dry=True, **opts))

    # ------------------------------------------------------------ transactions

    def build(self, who, kind, *, nonce=None, pubkey=None, sign_as=None, flip=False, sponsor=None,
              sponsor_sign_as=None, sponsor_flip=False, sponsor_sig=None, tip=0, fee_per_byte=None,
              chain_id=None, version=1, alg="ml-dsa44", sig=None, dry=False):
        """A signed transaction from `who` (a key label or raw address bytes).
        pubkey: None attaches the sender's key exactly when its account has none
        yet; b"" leaves it out; a label attaches that key; bytes are used as given."""
        key = self.k.get(who) if isinstance(who, str) else None
        frm = self.addr(who)
        st = self.st
        tx = tx_new(st["chain_id"] if chain_id is None else chain_id, frm,
                    self.nonce(frm) if nonce is None else nonce, kind,
                    st["c"]["base_fee"] if fee_per_byte is None else fee_per_byte, alg)
        tx["version"] = version
        tx["tip"] = tip
        if pubkey is None:
            a = st["c"]["accounts"].get(frm)
            tx["pubkey"] = key.pubkey if (a is None or a["key"] is None) else b""
        elif isinstance(pubkey, str):
            tx["pubkey"] = self.k[pubkey].pubkey
        else:
            tx["pubkey"] = pubkey
        if sponsor is not None:
            tx["sponsor"] = self.addr(sponsor)
        gh = st["genesis_hash"]
        signer = self.k[sign_as] if sign_as else key
        if dry:
            # Only measured (fees): signatures of the right length, never signed.
            tx["sig"] = bytes(len(sig)) if sig is not None else bytes(SIG_LEN)
            tx["sponsor_sig"] = bytes(SIG_LEN) if sponsor is not None and sponsor_sig is None else (sponsor_sig or b"")
            return tx
        tx["sig"] = self.signer.sign(signer, signing_bytes(tx, gh), flip) if sig is None else sig
        if sponsor_sig is not None:
            tx["sponsor_sig"] = sponsor_sig
        elif sponsor is not None:
            skey = self.k[sponsor_sign_as or sponsor]
            tx["sponsor_sig"] = self.signer.sign(skey, sponsor_sign_bytes(tx, gh), sponsor_flip)
        return tx

    def send(self, who, kind, expect="ok", *, at=None, step=1000, proposer=None, **opts):
        """Builds, checks and (when the check passes) executes one transaction;
        `expect` is "ok" or the exact refusal. Returns the transaction."""
        tx = opts.pop("tx", None) or self.build(who, kind, **opts)
        return self.apply(tx, expect, at=at, step=step, proposer=proposer)

    def apply(self, tx, expect="ok", *, at=None, step=1000, proposer=None):
        self.now = at if at is not None else self.now + step
        prop = self.proposer if proposer is None else self.addr(proposer)
        before = self.root()
        msg = check_tx(self.st, tx, self.now, self.signer.verify)
        t = tx["kind"]["type"]
        if msg is None:
            execute_tx(self.st, tx, prop, self.now)
            inv = L.check_invariant(self.st)
            assert inv is None, inv
            out = "ok:" + self.root().hex()
        else:
            assert self.root() == before, "the check changed the state"
            out = "error:" + msg
        got = "ok" if msg is None else msg
        assert got == expect, f"line {len(self.lines) + 2}: {t}: expected {expect!r}, the model says {got!r}"
        key = (t, "ok" if msg is None else "refused")
        self.counts[key] = self.counts.get(key, 0) + 1
        self._add(("exec.tx", (self.now, prop, tx), out))
        return tx

    # ------------------------------------------------------------ output

    def render(self, header):
        self.check_document()
        real = self.signer.real_signatures()
        text = [header]
        for op, inp, exp in self.lines:
            if op == "#":
                text.append("# " + inp)
                continue
            if op == "exec.tx":
                now, prop, tx = inp
                tx = dict(tx)
                tx["sig"] = real.get(tx["sig"], tx["sig"])
                tx["sponsor_sig"] = real.get(tx["sponsor_sig"], tx["sponsor_sig"])
                inp = '{"now_ms":%d,"proposer":"%s","tx":%s}' % (now, prop.hex(), dump(TX.write(tx)))
            for part in (op, inp, exp):
                assert "\t" not in part and "\n" not in part and "\r" not in part
            text.append(f"{op}\t{inp}\t{exp}")
        return "\n".join(text) + "\n"

