"""Canonical encoder, SHA3-256, Merkle tree hash and list root.

Everything hashed or signed is built by `Enc`: an optional raw ASCII domain
tag, then fields appended in a fixed order (integers big-endian, texts and
byte strings with a u32 length, optional values behind a presence byte).
"""
import hashlib


def sha3(b):
    return hashlib.sha3_256(bytes(b)).digest()


def sha256(b):
    return hashlib.sha256(bytes(b)).digest()


def prb(label, n):
    """Deterministic pseudo-random bytes: SHAKE-256 of a text label."""
    return hashlib.shake_256(label.encode()).digest(n)


class Enc:
    def __init__(self, tag=""):
        self.buf = bytearray(tag.encode("ascii"))

    def raw(self, b):
        self.buf += b
        return self

    def u8(self, v):
        assert 0 <= v < 1 << 8
        return self.raw(v.to_bytes(1, "big"))

    def bool(self, v):
        assert v is True or v is False
        return self.raw(b"\x01" if v else b"\x00")

    def u32(self, v):
        assert 0 <= v < 1 << 32
        return self.raw(v.to_bytes(4, "big"))

    def u64(self, v):
        assert 0 <= v < 1 << 64
        return self.raw(v.to_bytes(8, "big"))

    def i64(self, v):
        assert -(1 << 63) <= v < 1 << 63
        return self.raw(v.to_bytes(8, "big", signed=True))

    def u128(self, v):
        assert 0 <= v < 1 << 128
        return self.raw(v.to_bytes(16, "big"))

    def h(self, v):
        assert len(v) == 32
        return self.raw(v)

    def addr(self, v):
        assert len(v) == 33
        return self.raw(v)

    def str(self, s):
        b = s.encode("utf-8")
        return self.u32(len(b)).raw(b)

    def bytes(self, b):
        return self.u32(len(b)).raw(b)

    def opt_h(self, v):
        return self.u8(0) if v is None else self.u8(1).h(v)

    def opt_u64(self, v):
        return self.u8(0) if v is None else self.u8(1).u64(v)

    def opt_addr(self, v):
        return self.u8(0) if v is None else self.u8(1).addr(v)

    def addrs(self, seq):
        seq = list(seq)
        self.u32(len(seq))
        for a in seq:
            self.addr(a)
        return self

    def out(self):
        return bytes(self.buf)


def mth(leaves):
    """Merkle tree hash, the RFC 6962 shape over SHA3-256."""
    n = len(leaves)
    if n == 0:
        return sha3(b"")
    if n == 1:
        return sha3(b"\x00" + leaves[0])
    k = 1
    while 2 * k < n:
        k *= 2
    return sha3(b"\x01" + mth(leaves[:k]) + mth(leaves[k:]))


def list_root(leaves):
    return sha3(b"\x02" + len(leaves).to_bytes(8, "big") + mth(leaves))


EMPTY_LIST_ROOT = list_root([])
assert EMPTY_LIST_ROOT.hex() == "bebd396a5d4daae5187162ee4148d12e5fdf2cd22a94ebf5dd7f8af3cea95392"
