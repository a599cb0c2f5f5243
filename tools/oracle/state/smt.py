"""Sparse Merkle tree over SHA3-256 with 256 levels, one per bit of a key path.

Nodes are tuples: ("leaf", path, value_hash, hash) or ("branch", left, right,
hash); None is an absent subtree. `update` follows the batch algorithm step by
step; `root_of_set` builds the canonical shape directly from the set of
leaves and serves as a cross-check of `update`.
"""
from .enc import sha3, ZERO32

SMT_KEY_TAG = b"QVL-SMT-KEY"


def smt_path(tag, key):
    assert 0 <= tag <= 255
    return sha3(SMT_KEY_TAG + bytes([tag]) + len(key).to_bytes(4, "big") + key)


def bit(path, i):
    return (path[i // 8] >> (7 - i % 8)) & 1


def leaf(path, value_hash):
    return ("leaf", path, value_hash, sha3(b"\x00" + path + value_hash))


def node_hash(n):
    return ZERO32 if n is None else n[3]


def branch(left, right):
    return ("branch", left, right, sha3(b"\x01" + node_hash(left) + node_hash(right)))


class DepthFault(Exception):
    pass


def update(node, d, items):
    """items: list of (path, value_hash or None), ascending by path, distinct."""
    n = len(items)
    if n == 0:
        return node
    if node is None and n == 1:
        p, vh = items[0]
        return leaf(p, vh) if vh is not None else None
    if node is not None and node[0] == "leaf" and n == 1 and items[0][0] == node[1]:
        p, vh = items[0]
        return leaf(p, vh) if vh is not None else None
    if node is None:
        lc, rc = None, None
    elif node[0] == "leaf":
        if d == 256:
            raise DepthFault()
        if bit(node[1], d) == 0:
            lc, rc = node, None
        else:
            lc, rc = None, node
    else:
        lc, rc = node[1], node[2]
    if d == 256:
        raise DepthFault()
    h = 0
    while h < n and bit(items[h][0], d) == 0:
        h += 1
    # the items are sorted, so bit d is 0 exactly for a prefix of them
    assert all(bit(p, d) == 1 for p, _ in items[h:])
    nl = update(lc, d + 1, items[:h])
    nr = update(rc, d + 1, items[h:])
    if nl is None and nr is None:
        return None
    if nl is None and nr[0] == "leaf":
        return nr
    if nr is None and nl[0] == "leaf":
        return nl
    return branch(nl, nr)


def root_hash(node):
    return node_hash(node)


def root_of_set(pairs, d=0):
    """Canonical root hash of a set of (path, value_hash) pairs."""
    if not pairs:
        return ZERO32
    if len(pairs) == 1:
        p, vh = pairs[0]
        return sha3(b"\x00" + p + vh)
    l = [x for x in pairs if bit(x[0], d) == 0]
    r = [x for x in pairs if bit(x[0], d) == 1]
    return sha3(b"\x01" + root_of_set(l, d + 1) + root_of_set(r, d + 1))


def prove(root, path):
    """Returns (siblings, leaf) with leaf None or (path, value_hash)."""
    sibs = []
    node = root
    d = 0
    while True:
        if node is None:
            return sibs, None
        if node[0] == "leaf":
            return sibs, (node[1], node[2])
        if d == 256:
            raise DepthFault()
        if bit(path, d) == 1:
            sibs.append(node_hash(node[1]))
            node = node[2]
        else:
            sibs.append(node_hash(node[2]))
            node = node[1]
        d += 1


def fold_proof(path, siblings, lf):
    """Recomputes the root a proof claims (the checker's walk)."""
    h = ZERO32 if lf is None else sha3(b"\x00" + lf[0] + lf[1])
    for i in range(len(siblings) - 1, -1, -1):
        if bit(path, i) == 1:
            h = sha3(b"\x01" + siblings[i] + h)
        else:
            h = sha3(b"\x01" + h + siblings[i])
    return h


class Tree:
    """A tree fed by batches (a dict path -> value hash mirrors its content)."""

    def __init__(self):
        self.root = None
        self.content = {}

    def apply(self, items):
        items = sorted(items)
        assert len({p for p, _ in items}) == len(items), "paths in a batch must be distinct"
        self.root = update(self.root, 0, items)
        for p, vh in items:
            if vh is None:
                self.content.pop(p, None)
            else:
                self.content[p] = vh
        assert root_hash(self.root) == root_of_set(sorted(self.content.items())), "update disagrees with the canonical shape"
        return self

    def root_hash(self):
        return root_hash(self.root)
