"""ML-DSA-44 keys from fixed seeds and the signatures of the scripted
sequence, made by tools/oracle/exec_sign.mjs (one `node` run for the keys,
one for all signatures).

While the sequence runs, every signature is a unique placeholder of the
right length that records who signed which message and whether its byte is
to be flipped; `verify` answers from that record, which is what a correct
ML-DSA verification would say. The real signatures replace the placeholders
when the file is written.
"""
import hashlib
import json
import os
import subprocess

from state.enc import address_from_pubkey, sha3

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SIGN_SCRIPT = os.path.join(HERE, "exec_sign.mjs")
SIG_LEN = 2420
PUBKEY_LEN = 1312
FLIP_AT = 100


def _node(requests):
    out = subprocess.run(["node", SIGN_SCRIPT], input=json.dumps(requests), capture_output=True,
                         text=True, cwd=HERE, check=True)
    return json.loads(out.stdout)


class Key:
    def __init__(self, label, seed, pubkey):
        self.label, self.seed, self.pubkey = label, seed, pubkey
        self.alg = "ml-dsa44"
        self.address = address_from_pubkey(self.alg, pubkey)


class Signer:
    def __init__(self):
        self.keys = {}
        self.made = {}

    def make_keys(self, labels):
        seeds = [sha3(b"qvl-exec-oracle/key/" + label.encode()) for label in labels]
        answers = _node([{"op": "keygen", "seed": s.hex()} for s in seeds])
        for label, seed, a in zip(labels, seeds, answers):
            pk = bytes.fromhex(a["pubkey"])
            assert len(pk) == PUBKEY_LEN
            self.keys[label] = Key(label, seed, pk)
        return [self.keys[label] for label in labels]

    def sign(self, key, message, flip=False):
        """A placeholder signature of `key` over `message`."""
        n = len(self.made)
        sig = hashlib.shake_256(b"qvl-exec-oracle/placeholder/%d" % n).digest(SIG_LEN)
        self.made[sig] = (key, bytes(message), flip)
        return sig

    def verify(self, alg, pubkey, message, sig):
        m = self.made.get(bytes(sig))
        if m is None or alg != "ml-dsa44":
            return False
        key, msg, flip = m
        return not flip and key.pubkey == pubkey and msg == message

    def real_signatures(self):
        """Placeholder -> the real signature (with its byte flipped where asked)."""
        items = list(self.made.items())
        answers = _node([{"op": "sign", "seed": key.seed.hex(), "msg": msg.hex()}
                         for _, (key, msg, _) in items])
        out = {}
        for (ph, (_, _, flip)), a in zip(items, answers):
            sig = bytearray.fromhex(a["sig"])
            assert len(sig) == SIG_LEN
            if flip:
                sig[FLIP_AT] ^= 0x01
            out[ph] = bytes(sig)
        self._spot_check(items, out)
        return out

    @staticmethod
    def _spot_check(items, real):
        """The helper's signatures verify under the system's context, and a
        flipped one does not (a check of the helper, not of the rules)."""
        picks = [i for i, (_, (_, _, flip)) in enumerate(items) if flip][:2] + list(range(min(3, len(items))))
        answers = _node([{"op": "verify", "pubkey": items[i][1][0].pubkey.hex(), "msg": items[i][1][1].hex(),
                          "sig": real[items[i][0]].hex()} for i in picks])
        for i, a in zip(picks, answers):
            assert a["ok"] == (not items[i][1][2]), f"signature {i} does not verify as intended"
