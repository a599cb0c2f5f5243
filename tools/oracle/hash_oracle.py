#!/usr/bin/env python3
"""Independent oracle for the hash functions: Python's hashlib and hmac.

Prints one line per case, `function<TAB>input length<TAB>output length<TAB>
digest hex`, for every input length 0..700 and a few long inputs. The inputs
are not sent: both sides build them from the same splitmix64 stream (see
`message`), so the differential test only reads this output. HMAC lines use
`hmac-sha256<TAB>key length<TAB>message length<TAB>mac`, MGF1 lines
`mgf1-sha256<TAB>seed length<TAB>output length<TAB>mask`.

Usage: hash_oracle.py   (the crypto tests run it)
"""
import hashlib
import hmac
import sys

MASK = (1 << 64) - 1
SHAKE_OUT = [1, 32, 137, 169, 400]
LONG = [4096 + 1, 65536 + 7, 1048576 + 3]


def message(n, salt=0):
    """n bytes of the splitmix64 stream seeded with n * 2^32 + salt."""
    state = ((n << 32) + salt) & MASK
    out = bytearray()
    while len(out) < n:
        state = (state + 0x9E3779B97F4A7C15) & MASK
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        z ^= z >> 31
        out += z.to_bytes(8, "little")
    return bytes(out[:n])


def mgf1(seed, n):
    out = b""
    counter = 0
    while len(out) < n:
        out += hashlib.sha256(seed + counter.to_bytes(4, "big")).digest()
        counter += 1
    return out[:n]


def main():
    w = sys.stdout.write
    for n in list(range(701)) + LONG:
        m = message(n)
        w(f"sha3-256\t{n}\t32\t{hashlib.sha3_256(m).hexdigest()}\n")
        w(f"sha256\t{n}\t32\t{hashlib.sha256(m).hexdigest()}\n")
        for k in SHAKE_OUT:
            w(f"shake128\t{n}\t{k}\t{hashlib.shake_128(m).hexdigest(k)}\n")
            w(f"shake256\t{n}\t{k}\t{hashlib.shake_256(m).hexdigest(k)}\n")
    for klen in [0, 1, 20, 32, 63, 64, 65, 131]:
        for mlen in [0, 1, 55, 56, 64, 200]:
            mac = hmac.new(message(klen, 1), message(mlen, 2), hashlib.sha256).hexdigest()
            w(f"hmac-sha256\t{klen}\t{mlen}\t{mac}\n")
    for slen in [0, 16, 32, 64]:
        for olen in [0, 1, 31, 32, 33, 100, 1000]:
            w(f"mgf1-sha256\t{slen}\t{olen}\t{mgf1(message(slen, 3), olen).hex()}\n")


if __name__ == "__main__":
    main()
