"""The named operations of the vector files: each takes the input text of a
vector line and returns its expected text ("error:<message>" on a failure).
tools/oracle/README.md documents every one."""
from . import blocks as B
from . import txs as T
from .enc import Enc
from .jsonio import (HEX32, I64, ReadError, Struct, F, TEXT, U32, U64, dump, parse)

TX_INPUT = Struct("TxInput", [F("genesis_hash", HEX32), F("tx", T.TX)])
VOTE_INPUT = Struct("VoteInput", [F("chain_id", TEXT), F("genesis_hash", HEX32),
                                  F("vote", B.VOTE)])
PROPOSAL_INPUT = Struct("ProposalInput", [F("chain_id", TEXT), F("genesis_hash", HEX32),
                                          F("height", U64), F("round", U32),
                                          F("pol_round", I64), F("block_hash", HEX32)])


def _rec(codec, fn):
    return lambda text: fn(codec.read(parse(text)))


def _hex(codec, fn):
    return _rec(codec, lambda v: fn(v).hex())


def _json(codec, out_codec=None, fn=lambda v: v):
    oc = out_codec or codec
    return _rec(codec, lambda v: dump(oc.write(fn(v))))


def _enc(append):
    return lambda v: append(Enc(), v).out()


def _check_roots(b):
    msg = B.check_roots(b)
    if msg is not None:
        raise ReadError(msg)
    return "ok"


OPS_TX = {
    "account_key.enc": _hex(T.ACCOUNT_KEY, _enc(T.enc_account_key)),
    "account_key.hash": _hex(T.ACCOUNT_KEY, T.account_key_hash),
    "address.from_pubkey": _hex(T.ACCOUNT_KEY, lambda k: T.address_from_pubkey(k["alg"],
                                                                              k["pubkey"])),
    "safety.enc": _hex(T.SAFETY, _enc(T.enc_safety)),
    "asset_meta.enc": _hex(T.ASSET_META, _enc(T.enc_asset_meta)),
    "asset_powers.enc": _hex(T.ASSET_POWERS, _enc(T.enc_asset_powers)),
    "txkind.enc": _hex(T.KIND, T.kind_body),
    "txkind.json": _json(T.KIND),
    "tx.signing_bytes": _hex(TX_INPUT, lambda i: T.signing_bytes(i["tx"], i["genesis_hash"])),
    "tx.sponsor_bytes": _hex(TX_INPUT, lambda i: T.sponsor_sign_bytes(i["tx"],
                                                                     i["genesis_hash"])),
    "tx.id": _hex(TX_INPUT, lambda i: T.tx_id(i["tx"], i["genesis_hash"])),
    "tx.witness_hash": _hex(TX_INPUT, lambda i: T.tx_hash(i["tx"], i["genesis_hash"])),
    "tx.size": _rec(T.TX, lambda t: str(T.tx_size(t))),
    "tx.json": _json(T.TX),
}

OPS_BLOCKS = {
    "vote.sign_bytes": _hex(VOTE_INPUT, lambda i: B.vote_sign_bytes(
        i["chain_id"], i["genesis_hash"], i["vote"]["vtype"], i["vote"]["height"],
        i["vote"]["round"], i["vote"]["block_hash"])),
    "vote.enc": _hex(B.VOTE, B.vote_enc),
    "vote.json": _json(B.VOTE),
    "evidence.hash": _hex(B.EVIDENCE, B.evidence_hash),
    "proposal.sign_bytes": _hex(PROPOSAL_INPUT, lambda i: B.proposal_sign_bytes(
        i["chain_id"], i["genesis_hash"], i["height"], i["round"], i["pol_round"],
        i["block_hash"])),
    "commit.hash": _hex(B.COMMIT, B.commit_hash),
    "commit.sigs_root": _hex(B.COMMIT, lambda c: B.commit_digest(c)["sigs_root"]),
    "commit.digest": _json(B.COMMIT, B.COMMIT_DIGEST, B.commit_digest),
    "commit.json": _json(B.COMMIT),
    "commit_digest.hash": _hex(B.COMMIT_DIGEST, B.digest_hash),
    "valset.hash": _hex(B.VALSET, B.validators_hash),
    "header.hash": _hex(B.HEADER, B.header_hash),
    "header.json": _json(B.HEADER),
    "block.roots": _rec(B.BLOCK, lambda b: " ".join(r.hex() for r in B.block_roots(b))),
    "block.check_roots": _rec(B.BLOCK, _check_roots),
    "block.strip": _json(B.BLOCK, B.STRIPPED, B.strip),
    "block.json": _json(B.BLOCK),
    "stripped.roots": _rec(B.STRIPPED, lambda s: " ".join(r.hex()
                                                          for r in B.stripped_roots(s))),
}

OPS = {**OPS_TX, **OPS_BLOCKS}


def run(op, text):
    try:
        return OPS[op](text)
    except ReadError as e:
        return "error:" + e.message
