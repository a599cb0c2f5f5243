"""Account settings records, the 26 transaction kinds and the transaction:
their canonical bytes, hashes, size and JSON forms.

Values are plain dicts keyed by member name (declaration order); a kind is a
dict whose "type" is its JSON tag, followed by its members. Addresses are 33
bytes, hashes and 32-byte values 32 bytes, algorithms their JSON names.
"""
from .enc import Enc, sha3
from .jsonio import (ADDRESS, ALG, ALGS, BOOL, HEX32, HEXBYTES, JObj, ListOf, MISSING,
                     OPT_ADDRESS, Opt, Raw, ReadError, Struct, F, TEXT, U8, U32, U64,
                     bad_type, json_str)


def alg_id(alg):
    return ALGS[alg][0]


def address_from_pubkey(alg, pubkey):
    i = alg_id(alg)
    return bytes([i]) + sha3(bytes([i]) + pubkey)


# ---- account settings records ----------------------------------------------

ACCOUNT_KEY = Struct("AccountKey", [F("alg", ALG), F("pubkey", HEXBYTES)])
HEIR = Struct("Heir", [F("address", ADDRESS), F("share_bps", U64)])
SAFETY = Struct("Safety", [
    F("guardians", ListOf(ADDRESS)),
    F("threshold", U32),
    F("recovery_delay_ms", U64),
    F("vault_limit", U64),
    F("vault_delay_ms", U64),
    F("canceller", OPT_ADDRESS, obj=None),  # required in the array form
    F("heirs", ListOf(HEIR)),
    F("inactivity_ms", U64),
])
ASSET_META = Struct("AssetMeta", [F("name", TEXT), F("symbol", TEXT), F("decimals", U8),
                                  F("url", TEXT)])
ASSET_POWERS = Struct("AssetPowers", [F("freeze", BOOL), F("clawback", BOOL)])


def account_key_hash(k):
    # No domain tag and no length prefix: the id byte, then the raw key.
    return sha3(bytes([alg_id(k["alg"])]) + k["pubkey"])


def enc_account_key(e, k):
    return e.u8(alg_id(k["alg"])).bytes(k["pubkey"])


def enc_safety(e, s):
    e.addrs(s["guardians"]).u32(s["threshold"]).u64(s["recovery_delay_ms"])
    e.u64(s["vault_limit"]).u64(s["vault_delay_ms"]).opt_addr(s["canceller"])
    e.u32(len(s["heirs"]))
    for h in s["heirs"]:
        e.addr(h["address"]).u64(h["share_bps"])
    return e.u64(s["inactivity_ms"])


def enc_asset_meta(e, m):
    return e.str(m["name"]).str(m["symbol"]).u8(m["decimals"]).str(m["url"])


def enc_asset_powers(e, p):
    return e.bool(p["freeze"]).bool(p["clawback"])


# ---- transaction kinds -----------------------------------------------------

class _Member:
    """Member type of a kind: its JSON codec and its canonical append."""

    def __init__(self, codec, append):
        self.codec, self.append = codec, append


M_ADDR = _Member(ADDRESS, lambda e, v: e.addr(v))
M_U64 = _Member(U64, lambda e, v: e.u64(v))
M_BOOL = _Member(BOOL, lambda e, v: e.bool(v))
M_B32 = _Member(HEX32, lambda e, v: e.h(v))
M_TEXT = _Member(TEXT, lambda e, v: e.str(v))
M_OPT_U64 = _Member(Opt(U64), lambda e, v: e.opt_u64(v))
M_SAFETY = _Member(SAFETY, enc_safety)
M_KEY = _Member(ACCOUNT_KEY, enc_account_key)
M_META = _Member(ASSET_META, enc_asset_meta)
M_POWERS = _Member(ASSET_POWERS, enc_asset_powers)

# (JSON tag, kind name, [(member, type)]); the position is the index byte.
KINDS = [
    ("transfer", "Transfer", [("to", M_ADDR), ("amount", M_U64)]),
    ("bond", "Bond", [("amount", M_U64)]),
    ("unbond", "Unbond", [("amount", M_U64)]),
    ("set_safety", "SetSafety", [("safety", M_SAFETY)]),
    ("cancel_pending", "CancelPending", [("account", M_ADDR), ("id", M_U64)]),
    ("propose_recovery", "ProposeRecovery", [("account", M_ADDR), ("new_key", M_KEY)]),
    ("approve_recovery", "ApproveRecovery", [("account", M_ADDR), ("new_key_hash", M_B32)]),
    ("cancel_recovery", "CancelRecovery", [("account", M_ADDR)]),
    ("claim_inheritance", "ClaimInheritance", [("account", M_ADDR)]),
    ("heartbeat", "Heartbeat", []),
    ("issue_asset", "IssueAsset", [("meta", M_META), ("powers", M_POWERS),
                                   ("mint_allowance", M_U64)]),
    ("mint", "Mint", [("asset", M_U64), ("to", M_ADDR), ("amount", M_U64)]),
    ("asset_transfer", "AssetTransfer", [("asset", M_U64), ("to", M_ADDR), ("amount", M_U64)]),
    ("burn", "Burn", [("asset", M_U64), ("amount", M_U64)]),
    ("set_frozen", "SetFrozen", [("asset", M_U64), ("account", M_ADDR), ("frozen", M_BOOL)]),
    ("clawback", "Clawback", [("asset", M_U64), ("account", M_ADDR), ("amount", M_U64)]),
    ("update_asset", "UpdateAsset", [("asset", M_U64), ("url", M_TEXT),
                                     ("renounce_freeze", M_BOOL), ("renounce_clawback", M_BOOL),
                                     ("mint_allowance", M_OPT_U64)]),
    ("delegate", "Delegate", [("validator", M_ADDR), ("amount", M_U64)]),
    ("undelegate", "Undelegate", [("validator", M_ADDR), ("amount", M_U64)]),
    ("claim_rewards", "ClaimRewards", [("validator", M_ADDR)]),
    ("set_commission", "SetCommission", [("commission_bps", M_U64)]),
    ("htlc_lock", "HtlcLock", [("recipient", M_ADDR), ("amount", M_U64),
                               ("hash_sha256", M_B32), ("timeout_ms", M_U64)]),
    ("htlc_claim", "HtlcClaim", [("id", M_U64), ("preimage", M_B32)]),
    ("htlc_refund", "HtlcRefund", [("id", M_U64)]),
    ("register_name", "RegisterName", [("name", M_TEXT)]),
    ("release_name", "ReleaseName", []),
]
assert len(KINDS) == 26
KIND_INDEX = {tag: i for i, (tag, _, _) in enumerate(KINDS)}
KIND_MEMBERS = {tag: members for tag, _, members in KINDS}


def _kind_struct(tag, name, members):
    n = len(members)
    fields = []
    for m, t in members:
        if (tag, m) == ("issue_asset", "mint_allowance"):
            # Missing (object) or cut off (array): 0; written only when not 0.
            fields.append(F(m, t.codec, obj=0, arr=0, omit=lambda v: v == 0))
        elif (tag, m) == ("update_asset", "mint_allowance"):
            # Missing, null or cut off: absent; written only when present.
            fields.append(F(m, t.codec, obj=None, arr=None, omit=lambda v: v is None))
        else:
            fields.append(F(m, t.codec))
    return Struct(name, fields, expected=f"struct variant TxKind::{name} with {n} element"
                  + ("" if n == 1 else "s"))


KIND_STRUCTS = {tag: _kind_struct(tag, name, members) for tag, name, members in KINDS}
_TAG_LIST = ", ".join(f"`{tag}`" for tag, _, _ in KINDS)


class KindCodec:
    """The internally tagged form: {"type": tag, members...} or [tag, members...]."""

    def _tag(self, v):
        if isinstance(v, str):
            if v not in KIND_INDEX:
                raise ReadError(f"unknown variant `{v}`, expected one of {_TAG_LIST}")
            return v
        raise bad_type(v, "variant identifier")

    def read(self, v):
        if isinstance(v, JObj):
            tag, rest = MISSING, JObj()
            for k, x in v:
                if k == "type":
                    if tag is not MISSING:
                        raise ReadError("duplicate field `type`")
                    tag = self._tag(x)
                else:
                    rest.append((k, x))
            if tag is MISSING:
                raise ReadError("missing field `type`")
            body = KIND_STRUCTS[tag].read_object(rest)
        elif isinstance(v, list):
            if not v:
                raise ReadError("missing field `type`")
            tag = self._tag(v[0])
            rest = v[1:]
            n = len(KIND_MEMBERS[tag])
            body = KIND_STRUCTS[tag].read_array(
                rest, too_long=f"invalid length {len(rest)}, expected {n} element"
                + ("" if n == 1 else "s") + " in sequence")
        else:
            raise bad_type(v, "internally tagged enum TxKind")
        out = {"type": tag}
        out.update(body)
        return out

    def write(self, k):
        obj = JObj([("type", Raw(json_str(k["type"])))])
        obj.extend(KIND_STRUCTS[k["type"]].write(k))
        return obj

    def write_array(self, k):
        return [Raw(json_str(k["type"]))] + KIND_STRUCTS[k["type"]].write_array(k)


KIND = KindCodec()


def kind_body(k):
    """Index byte, then the members in declaration order (no wrapping length)."""
    e = Enc().u8(KIND_INDEX[k["type"]])
    for m, t in KIND_MEMBERS[k["type"]]:
        t.append(e, k[m])
    return e.out()


# ---- transactions ----------------------------------------------------------

TX = Struct("Tx", [
    F("version", U32, obj=1, arr=1),
    F("chain_id", TEXT),
    F("from", ADDRESS),
    F("nonce", U64),
    F("kind", KIND),
    F("max_fee_per_byte", U64),
    F("tip", U64),
    F("alg", ALG),
    F("pubkey", HEXBYTES, obj=b"", arr=b""),
    F("sig", HEXBYTES),
    F("sponsor", OPT_ADDRESS, obj=None, arr=None),
    F("sponsor_sig", HEXBYTES, obj=b"", arr=b""),
])


def tx_new(chain_id, frm, nonce, kind, max_fee_per_byte, alg):
    return {"version": 1, "chain_id": chain_id, "from": frm, "nonce": nonce, "kind": kind,
            "max_fee_per_byte": max_fee_per_byte, "tip": 0, "alg": alg, "pubkey": b"",
            "sig": b"", "sponsor": None, "sponsor_sig": b""}


def signing_bytes(tx, genesis_hash):
    e = Enc("QVL-TX").u32(tx["version"]).str(tx["chain_id"]).h(genesis_hash)
    e.addr(tx["from"]).u64(tx["nonce"]).bytes(kind_body(tx["kind"]))
    e.u64(tx["max_fee_per_byte"]).u64(tx["tip"]).u8(alg_id(tx["alg"])).bytes(tx["pubkey"])
    return e.opt_addr(tx["sponsor"]).out()


def sponsor_sign_bytes(tx, genesis_hash):
    return b"QVL-SPONSOR" + signing_bytes(tx, genesis_hash)


def tx_id(tx, genesis_hash):
    return sha3(b"QVL-TXID" + signing_bytes(tx, genesis_hash))


def tx_hash(tx, genesis_hash):
    e = Enc("QVL-TXW").h(tx_id(tx, genesis_hash)).bytes(tx["sig"]).bytes(tx["sponsor_sig"])
    return sha3(e.out())


def tx_size(tx):
    return len(signing_bytes(tx, bytes(32))) + 8 + len(tx["sig"]) + len(tx["sponsor_sig"])
