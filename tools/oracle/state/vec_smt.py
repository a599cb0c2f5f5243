"""Golden vectors of the sparse Merkle tree: key paths, roots after batches,
and proof walks."""
import json

from .enc import sha3, ZERO32, address_from_pubkey
from .smt import smt_path, Tree, prove, fold_proof, bit, root_of_set


def J(v):
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False)


def H(label):
    return sha3(label.encode())


def with_bits(base, first_diff, value):
    """base with bit `first_diff` set to `value` and every later bit taken from
    a second hash, so that the result first differs from base at that bit
    exactly when value differs from base's bit."""
    p = bytearray(base)
    i = first_diff
    byte, sh = i // 8, 7 - i % 8
    p[byte] = (p[byte] & ~(1 << sh)) | (value << sh)
    tail = sha3(b"tail" + base + bytes([first_diff]))
    for j in range(i + 1, 256):
        b, s = j // 8, 7 - j % 8
        p[b] = (p[b] & ~(1 << s)) | (bit(tail, j) << s)
    return bytes(p)


def sibling_at(base, k):
    """A path that agrees with base in bits 0..k-1 and differs in bit k."""
    q = with_bits(base, k, 1 - bit(base, k))
    assert all(bit(q, i) == bit(base, i) for i in range(k)) and bit(q, k) != bit(base, k)
    return q


def batch_json(batch):
    return [[p.hex(), None if vh is None else vh.hex()] for p, vh in sorted(batch)]


def run(batches):
    t = Tree()
    for b in batches:
        t.apply(b)
    return t


def proof_json(sibs, lf):
    return {"leaf": None if lf is None else {"path": lf[0].hex(), "value_hash": lf[1].hex()},
            "siblings": [s.hex() for s in sibs]}


def vectors():
    out = []

    # Key paths: address, u64 and text keys under ledger and nested tags.
    addr = address_from_pubkey("slh-dsa-sha2-128s", H("smt-key-1"))
    addr2 = address_from_pubkey("ml-dsa65", H("smt-key-2") * 61)
    path_cases = [
        (4, addr), (5, addr), (100, addr2), (101, addr2), (102, addr2),
        (6, (0).to_bytes(8, "big")), (7, (1).to_bytes(8, "big")),
        (10, (2**64 - 1).to_bytes(8, "big")), (11, (258).to_bytes(8, "big")),
        (12, b"abc"), (12, "\u00e9t\u00e9".encode()), (12, b""),
    ]
    expect_abc = sha3(b"QVL-SMT-KEY" + b"\x0c" + b"\x00\x00\x00\x03" + b"abc")
    assert smt_path(12, b"abc") == expect_abc
    assert len(b"QVL-SMT-KEY" + b"\x04" + (33).to_bytes(4, "big") + addr) == 49
    for tag, key in path_cases:
        out.append(("smt.path", J({"tag": tag, "key": key.hex()}), smt_path(tag, key).hex()))

    # Roots after batches of (path, value hash or null).
    P = [H(f"smt-path-{i}") for i in range(40)]
    V = [H(f"smt-value-{i}") for i in range(40)]
    a = P[0]
    ones = b"\xff" * 32
    deep = sibling_at(a, 255)          # shares 255 bits with a
    mid = sibling_at(a, 100)
    near = sibling_at(a, 200)
    far = sibling_at(a, 3)
    root_cases = []

    def case(name, batches, expect=None):
        t = run(batches)
        r = t.root_hash()
        if expect is not None:
            assert r == expect, name
        root_cases.append((name, batches, r))
        return t

    case("no batch: empty tree", [], ZERO32)
    case("one empty batch", [[]], ZERO32)
    case("one key", [[(a, V[0])]], sha3(b"\x00" + a + V[0]))
    case("one key, path of all ones", [[(ones, V[1])]], sha3(b"\x00" + ones + V[1]))
    # two keys first differing in bit 0
    b0 = sibling_at(a, 0)
    lo, hi = (a, b0) if bit(a, 0) == 0 else (b0, a)
    case("two keys differing in bit 0", [[(a, V[0]), (b0, V[1])]],
         sha3(b"\x01" + sha3(b"\x00" + lo + (V[0] if lo == a else V[1])) + sha3(b"\x00" + hi + (V[0] if hi == a else V[1]))))
    lo, hi = (a, deep) if bit(a, 255) == 0 else (deep, a)
    hd = sha3(b"\x01" + sha3(b"\x00" + lo + (V[0] if lo == a else V[1])) + sha3(b"\x00" + hi + (V[0] if hi == a else V[1])))
    for d in range(254, -1, -1):
        hd = sha3(b"\x01" + hd + ZERO32) if bit(a, d) == 0 else sha3(b"\x01" + ZERO32 + hd)
    case("two keys sharing 255 bits", [[(a, V[0]), (deep, V[1])]], hd)
    case("two keys sharing 100 bits", [[(a, V[0]), (mid, V[1])]])
    case("three keys: 200 shared bits and a far one", [[(a, V[0]), (near, V[1]), (far, V[2])]])
    sixteen = [(P[i], V[i]) for i in range(16)]
    t16 = case("sixteen keys in one batch", [sixteen])
    order = [5, 12, 0, 9, 15, 3, 7, 1, 14, 2, 11, 6, 10, 4, 13, 8]
    case("the same sixteen keys in four batches, other order",
         [[sixteen[i] for i in order[k:k + 4]] for k in range(0, 16, 4)], t16.root_hash())
    eight = run([sixteen[:8]]).root_hash()
    case("sixteen keys then eight deleted", [sixteen, [(P[i], None) for i in range(8, 16)]], eight)
    case("every key deleted again", [sixteen, [(P[i], None) for i in range(16)]], ZERO32)
    case("delete of an absent key in an empty tree", [[(a, None)]], ZERO32)
    case("delete of an absent key in a one-leaf tree", [[(a, V[0])], [(deep, None)]], sha3(b"\x00" + a + V[0]))
    t3 = run([[(a, V[0]), (near, V[1]), (far, V[2])]])
    case("delete of an absent key below a long shared prefix", [[(a, V[0]), (near, V[1]), (far, V[2])], [(deep, None)]], t3.root_hash())
    case("replacing a value", [sixteen, [(P[3], V[30])]])
    case("deleting one of two deep leaves moves the other up", [[(a, V[0]), (deep, V[1])], [(a, None)]], sha3(b"\x00" + deep + V[1]))
    case("insert and delete in one batch", [sixteen, [(P[2], None), (P[20], V[20]), (P[5], None), (P[21], V[21])]],
         run([[sixteen[i] for i in range(16) if i not in (2, 5)] + [(P[20], V[20]), (P[21], V[21])]]).root_hash())
    case("a leaf pushed down by a key sharing 250 bits", [[(a, V[0])], [(sibling_at(a, 250), V[1])]])
    case("forty keys then a batch that re-inserts twenty unchanged", [[(P[i], V[i]) for i in range(40)], [(P[i], V[i]) for i in range(0, 40, 2)]],
         run([[(P[i], V[i]) for i in range(40)]]).root_hash())
    # the same set through a map's key paths: 24 accounts under tag 4
    accs = [address_from_pubkey("slh-dsa-sha2-128s", H(f"acct-{i}")) for i in range(24)]
    case("twenty-four account key paths under tag 4", [[(smt_path(4, x), sha3(x)) for x in accs]])

    for name, batches, r in root_cases:
        out.append(("smt.root", J({"batches": [batch_json(b) for b in batches]}), r.hex()))

    # Proofs.
    prove_cases = [
        ("empty tree", [], a),
        ("one leaf, its own key", [[(a, V[0])]], a),
        ("one leaf, another key", [[(a, V[0])]], deep),
        ("present among sixteen", [sixteen], P[7]),
        ("absent, ends at another key's leaf", [sixteen], P[30]),
        ("two keys sharing 255 bits: 256 siblings", [[(a, V[0]), (deep, V[1])]], deep),
        ("absent below a chain, ends in an empty child", [[(a, V[0]), (sibling_at(a, 5), V[1])]], with_bits(a, 2, 1 - bit(a, 2))),
        ("absent, ends in an empty child among three", [[(a, V[0]), (near, V[1]), (far, V[2])]], sibling_at(a, 150)),
    ]
    for name, batches, q in prove_cases:
        t = run(batches)
        sibs, lf = prove(t.root, q)
        assert fold_proof(q, sibs, lf) == t.root_hash(), name
        if name.startswith("two keys sharing 255"):
            assert len(sibs) == 256 and all(s == ZERO32 for s in sibs[:255]) and sibs[255] != ZERO32
        if "empty child" in name:
            assert lf is None and sibs and sibs[-1] != ZERO32, name
        out.append(("smt.prove", J({"batches": [batch_json(b) for b in batches], "path": q.hex()}), J(proof_json(sibs, lf))))
    return out
