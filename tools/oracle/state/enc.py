"""SHA3-256 and the canonical big-endian encoder."""
import hashlib

U64_MAX = (1 << 64) - 1
U128_MAX = (1 << 128) - 1
ZERO32 = bytes(32)

ALG_ID = {"ml-dsa44": 1, "ml-dsa65": 2, "slh-dsa-sha2-128s": 16}
ALG_PUBKEY_LEN = {"ml-dsa44": 1312, "ml-dsa65": 1952, "slh-dsa-sha2-128s": 32}


def sha3(b):
    return hashlib.sha3_256(b).digest()


class Enc:
    """Append-only byte builder; every method returns self so calls chain."""

    def __init__(self, tag=b""):
        self.buf = bytearray(tag)

    def raw(self, b):
        self.buf += b
        return self

    def u8(self, v):
        assert 0 <= v <= 0xFF
        self.buf.append(v)
        return self

    def bool(self, v):
        assert v in (True, False)
        return self.u8(1 if v else 0)

    def u32(self, v):
        assert 0 <= v < 1 << 32
        self.buf += v.to_bytes(4, "big")
        return self

    def u64(self, v):
        assert 0 <= v <= U64_MAX
        self.buf += v.to_bytes(8, "big")
        return self

    def u128(self, v):
        assert 0 <= v <= U128_MAX
        self.buf += v.to_bytes(16, "big")
        return self

    def h(self, v):
        assert len(v) == 32
        self.buf += v
        return self

    def addr(self, v):
        assert len(v) == 33
        self.buf += v
        return self

    def str(self, s):
        b = s.encode("utf-8")
        return self.u32(len(b)).raw(b)

    def bytes(self, b):
        return self.u32(len(b)).raw(b)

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

    def done(self):
        return bytes(self.buf)


def address_from_pubkey(alg, pubkey):
    i = ALG_ID[alg]
    return bytes([i]) + sha3(bytes([i]) + pubkey)


def hx(b):
    return b.hex()
