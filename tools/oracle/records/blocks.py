"""Consensus records: votes, evidence, proposals, commits, validator sets,
block headers, blocks and stripped blocks, with their sign bytes, hashes,
roots and JSON forms."""
from .enc import Enc, list_root, sha3
from .jsonio import (ADDRESS, ALG, HEX32, HEXBYTES, I64, ListOf, OPT_HEX32, Opt, Struct, F,
                     TEXT, U32, U64, UnitEnum)
from .txs import TX, alg_id, tx_hash, tx_id

VTYPE_CODE = {"prevote": 1, "precommit": 2}
VOTE_TYPE = UnitEnum(VTYPE_CODE)

VOTE = Struct("Vote", [
    F("vtype", VOTE_TYPE),
    F("height", U64),
    F("round", U32),
    F("block_hash", OPT_HEX32),  # required, null for no block
    F("validator", ADDRESS),
    F("sig", HEXBYTES),
])
EVIDENCE = Struct("Evidence", [F("vote_a", VOTE), F("vote_b", VOTE)])
COMMIT_SIG = Struct("CommitSig", [F("validator", ADDRESS), F("sig", HEXBYTES)])
COMMIT = Struct("Commit", [F("height", U64), F("round", U32), F("block_hash", HEX32),
                           F("sigs", ListOf(COMMIT_SIG))])
COMMIT_DIGEST = Struct("CommitDigest", [F("height", U64), F("round", U32),
                                        F("block_hash", HEX32), F("signers", ListOf(ADDRESS)),
                                        F("sigs_root", HEX32)])
VALIDATOR_ENTRY = Struct("ValidatorEntry", [F("address", ADDRESS), F("weight", U64),
                                            F("alg", ALG), F("pubkey", HEXBYTES)])
VALSET = ListOf(VALIDATOR_ENTRY)

HEADER_HASHES = ["tx_root", "witness_root", "evidence_root", "state_root", "validators_hash",
                 "next_validators_hash", "last_commit_hash", "late_commits_root"]
HEADER = Struct("BlockHeader", [
    F("version", U32),
    F("app_version", U32),
    F("chain_id", TEXT),
    F("genesis_hash", HEX32),
    F("height", U64),
    F("parent_hash", HEX32),
    F("timestamp_ms", U64),
    F("proposer", ADDRESS),
] + [F(n, HEX32) for n in HEADER_HASHES] + [
    F("proof", HEXBYTES, obj=b"", arr=b""),
])
assert len(HEADER.fields) == 17

BLOCK = Struct("Block", [
    F("header", HEADER),
    F("txs", ListOf(TX)),
    F("last_commit", Opt(COMMIT), obj=None),  # the array form needs it (null for none)
    F("evidence", ListOf(EVIDENCE)),
    F("late_commits", ListOf(COMMIT), obj=list, arr=list, omit=lambda v: not v),
])
STRIPPED = Struct("StrippedBlock", [
    F("header", HEADER),
    F("txs", ListOf(TX)),
    F("witnesses", ListOf(HEX32)),
    F("last_commit", Opt(COMMIT_DIGEST), obj=None),
    F("evidence", ListOf(EVIDENCE)),
    F("late_commits", ListOf(COMMIT_DIGEST), obj=list, arr=list, omit=lambda v: not v),
])
PROPOSAL = Struct("Proposal", [F("height", U64), F("round", U32), F("pol_round", I64),
                               F("block", BLOCK), F("sig", HEXBYTES)])


# ---- votes and evidence ----------------------------------------------------

def vote_sign_bytes(chain_id, genesis_hash, vtype, height, round_, block_hash):
    e = Enc("QVL-VOTE").str(chain_id).h(genesis_hash).u8(VTYPE_CODE[vtype])
    return e.u64(height).u32(round_).opt_h(block_hash).out()


def vote_enc(v):
    e = Enc().u8(VTYPE_CODE[v["vtype"]]).u64(v["height"]).u32(v["round"])
    return e.opt_h(v["block_hash"]).addr(v["validator"]).bytes(v["sig"]).out()


def evidence_hash(ev):
    a, b = vote_enc(ev["vote_a"]), vote_enc(ev["vote_b"])
    first, second = (a, b) if a <= b else (b, a)  # bytes order: unsigned, shorter prefix first
    return sha3(Enc("QVL-EVID").bytes(first).bytes(second).out())


# ---- proposals -------------------------------------------------------------

def proposal_sign_bytes(chain_id, genesis_hash, height, round_, pol_round, block_hash):
    e = Enc("QVL-PROP").str(chain_id).h(genesis_hash).u64(height).u32(round_)
    return e.i64(pol_round).h(block_hash).out()


# ---- commits ---------------------------------------------------------------

def commit_digest(c):
    return {"height": c["height"], "round": c["round"], "block_hash": c["block_hash"],
            "signers": [s["validator"] for s in c["sigs"]],
            "sigs_root": list_root([sha3(s["sig"]) for s in c["sigs"]])}


def digest_bytes(d):
    e = Enc("QVL-COMMIT").u64(d["height"]).u32(d["round"]).h(d["block_hash"])
    return e.addrs(d["signers"]).h(d["sigs_root"]).out()


def digest_hash(d):
    return sha3(digest_bytes(d))


def commit_hash(c):
    return digest_hash(commit_digest(c))


# ---- validator sets --------------------------------------------------------

def valset_bytes(entries):
    e = Enc("QVL-VALSET").u32(len(entries))
    for v in entries:
        e.addr(v["address"]).u64(v["weight"]).u8(alg_id(v["alg"])).bytes(v["pubkey"])
    return e.out()


def validators_hash(entries):
    return sha3(valset_bytes(entries))


# ---- headers ---------------------------------------------------------------

def header_bytes(h):
    e = Enc("QVL-HDR-v2").u32(h["version"]).u32(h["app_version"]).str(h["chain_id"])
    e.h(h["genesis_hash"]).u64(h["height"]).h(h["parent_hash"]).u64(h["timestamp_ms"])
    e.addr(h["proposer"])
    for n in HEADER_HASHES:
        e.h(h[n])
    return e.bytes(h["proof"]).out()


def header_hash(h):
    return sha3(header_bytes(h))


# ---- blocks ----------------------------------------------------------------

ROOT_FIELDS = ["tx_root", "witness_root", "evidence_root", "last_commit_hash",
               "late_commits_root"]


def compute_tx_root(genesis_hash, txs):
    return list_root([tx_id(t, genesis_hash) for t in txs])


def compute_witness_root(genesis_hash, txs):
    return list_root([tx_hash(t, genesis_hash) for t in txs])


def compute_evidence_root(evidence):
    return list_root([evidence_hash(e) for e in evidence])


def compute_late_commits_root(commits):
    return list_root([commit_hash(c) for c in commits])


def block_roots(b):
    """The five body roots, in the header's order."""
    gh = b["header"]["genesis_hash"]
    lc = b["last_commit"]
    return [compute_tx_root(gh, b["txs"]), compute_witness_root(gh, b["txs"]),
            compute_evidence_root(b["evidence"]),
            bytes(32) if lc is None else commit_hash(lc),
            compute_late_commits_root(b["late_commits"])]


def stripped_roots(s):
    gh = s["header"]["genesis_hash"]
    lc = s["last_commit"]
    return [compute_tx_root(gh, s["txs"]), list_root(s["witnesses"]),
            compute_evidence_root(s["evidence"]),
            bytes(32) if lc is None else digest_hash(lc),
            list_root([digest_hash(d) for d in s["late_commits"]])]


_CHECK_MESSAGES = ["bad tx root", "bad witness root", "bad evidence root",
                   "bad last commit hash", "bad late commits root"]


def check_roots(b):
    """None when the body matches the header, else the first mismatch's message.
    Each root is computed only after the earlier ones matched."""
    h = b["header"]
    gh = h["genesis_hash"]
    lc = b["last_commit"]
    steps = [lambda: compute_tx_root(gh, b["txs"]),
             lambda: compute_witness_root(gh, b["txs"]),
             lambda: compute_evidence_root(b["evidence"]),
             lambda: bytes(32) if lc is None else commit_hash(lc),
             lambda: compute_late_commits_root(b["late_commits"])]
    for field, step, msg in zip(ROOT_FIELDS, steps, _CHECK_MESSAGES):
        if step() != h[field]:
            return msg
    return None


def strip(b):
    gh = b["header"]["genesis_hash"]
    txs = [dict(t, sig=b"", sponsor_sig=b"") for t in b["txs"]]
    return {"header": dict(b["header"]), "txs": txs,
            "witnesses": [tx_hash(t, gh) for t in b["txs"]],
            "last_commit": None if b["last_commit"] is None else commit_digest(b["last_commit"]),
            "evidence": list(b["evidence"]),
            "late_commits": [commit_digest(c) for c in b["late_commits"]]}

