// TxKind: what a transaction does, one of 26 kinds.
//
// Each kind is a record of the operation's own arguments (recipient, amount,
// asset id, key, name ...); sender, nonce, fees and signatures belong to the
// Tx around it. The kinds accept any member values (zero amounts, empty
// texts, a commission above 10,000): the rules on them belong to
// transaction checking.
//
// A kind's index (its position in TxKind, 0 to 25) is part of every
// signature and transaction id and never changes. Its canonical body is the
// index byte followed by the members in declaration order (Address 33 raw
// bytes, u64 big-endian, bool one byte, 32-byte values raw, texts with a u32
// length, the optional mint allowance with a presence byte, records in their
// Encode forms); Tx::signing_bytes wraps it with a u32 length.
//
// JSON: an object tagged by "type" (first when written), or an array of the
// tag then the members. Only `IssueAsset.mint_allowance` (left out when 0,
// 0 when missing) and `UpdateAsset.mint_allowance` (left out when absent;
// missing or null is absent) may be missing. A numeric tag (the index) is
// accepted only from buffered content (json::from_buffered, peer messages).
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "crypto/address.h"
#include "crypto/enc.h"
#include "json/record.h"
#include "types/account_key.h"
#include "types/asset.h"
#include "types/json_forms.h"
#include "types/safety.h"
#include "util/bytes.h"

namespace qvl::types {

// 0: move `amount` coin units from the sender to `to`.
struct Transfer {
  Address to;
  uint64_t amount = 0;

  bool operator==(const Transfer&) const = default;
  Enc& enc(Enc& e) const { return e.addr(to).u64(amount); }
};
constexpr auto json_codec(Transfer*) {
  using namespace json;
  return record<Transfer>("Transfer", field("to", &Transfer::to), field("amount", &Transfer::amount));
}

// 1: stake `amount` coin units of the sender as validator stake.
struct Bond {
  uint64_t amount = 0;

  bool operator==(const Bond&) const = default;
  Enc& enc(Enc& e) const { return e.u64(amount); }
};
constexpr auto json_codec(Bond*) {
  using namespace json;
  return record<Bond>("Bond", field("amount", &Bond::amount));
}

// 2: take `amount` coin units out of the sender's stake.
struct Unbond {
  uint64_t amount = 0;

  bool operator==(const Unbond&) const = default;
  Enc& enc(Enc& e) const { return e.u64(amount); }
};
constexpr auto json_codec(Unbond*) {
  using namespace json;
  return record<Unbond>("Unbond", field("amount", &Unbond::amount));
}

// 3: replace the sender's safety settings.
struct SetSafety {
  Safety safety;

  bool operator==(const SetSafety&) const = default;
  Enc& enc(Enc& e) const { return e.put(safety); }
};
constexpr auto json_codec(SetSafety*) {
  using namespace json;
  return record<SetSafety>("SetSafety", field("safety", &SetSafety::safety));
}

// 4: cancel the delayed (vault) action `id` queued for `account`.
struct CancelPending {
  Address account;
  uint64_t id = 0;

  bool operator==(const CancelPending&) const = default;
  Enc& enc(Enc& e) const { return e.addr(account).u64(id); }
};
constexpr auto json_codec(CancelPending*) {
  using namespace json;
  return record<CancelPending>("CancelPending", field("account", &CancelPending::account),
                               field("id", &CancelPending::id));
}

// 5: a guardian of `account` proposes `new_key` as its replacement key.
struct ProposeRecovery {
  Address account;
  AccountKey new_key;

  bool operator==(const ProposeRecovery&) const = default;
  Enc& enc(Enc& e) const { return e.addr(account).put(new_key); }
};
constexpr auto json_codec(ProposeRecovery*) {
  using namespace json;
  return record<ProposeRecovery>("ProposeRecovery", field("account", &ProposeRecovery::account),
                                 field("new_key", &ProposeRecovery::new_key));
}

// 6: a guardian approves the recovery of `account` to the key whose AccountKey::hash is `new_key_hash`.
struct ApproveRecovery {
  Address account;
  Hash new_key_hash{};

  bool operator==(const ApproveRecovery&) const = default;
  Enc& enc(Enc& e) const { return e.addr(account).hash32(new_key_hash); }
};
constexpr auto json_codec(ApproveRecovery*) {
  using namespace json;
  return record<ApproveRecovery>("ApproveRecovery", field("account", &ApproveRecovery::account),
                                 field("new_key_hash", &ApproveRecovery::new_key_hash, json::hex32));
}

// 7: stop the recovery in progress for `account`.
struct CancelRecovery {
  Address account;

  bool operator==(const CancelRecovery&) const = default;
  Enc& enc(Enc& e) const { return e.addr(account); }
};
constexpr auto json_codec(CancelRecovery*) {
  using namespace json;
  return record<CancelRecovery>("CancelRecovery", field("account", &CancelRecovery::account));
}

// 8: pass the holdings of the inactive `account` to its heirs.
struct ClaimInheritance {
  Address account;

  bool operator==(const ClaimInheritance&) const = default;
  Enc& enc(Enc& e) const { return e.addr(account); }
};
constexpr auto json_codec(ClaimInheritance*) {
  using namespace json;
  return record<ClaimInheritance>("ClaimInheritance", field("account", &ClaimInheritance::account));
}

// 9: proof of life of the sender: resets its inheritance timer.
struct Heartbeat {
  bool operator==(const Heartbeat&) const = default;
  Enc& enc(Enc& e) const { return e; }
};
constexpr auto json_codec(Heartbeat*) { return json::record<Heartbeat>("Heartbeat"); }

// 10: create an asset issued by the sender; `mint_allowance` units a day may be minted past a vault without
// delay (0: every such mint waits).
struct IssueAsset {
  AssetMeta meta;
  AssetPowers powers;
  uint64_t mint_allowance = 0;

  bool operator==(const IssueAsset&) const = default;
  Enc& enc(Enc& e) const { return e.put(meta).put(powers).u64(mint_allowance); }
};
constexpr auto json_codec(IssueAsset*) {
  using namespace json;
  return record<IssueAsset>("IssueAsset", field("meta", &IssueAsset::meta),
                            field("powers", &IssueAsset::powers),
                            field("mint_allowance", &IssueAsset::mint_allowance, omit_when_zero));
}

// 11: the issuer creates `amount` units of asset `asset` for `to`.
struct Mint {
  uint64_t asset = 0;
  Address to;
  uint64_t amount = 0;

  bool operator==(const Mint&) const = default;
  Enc& enc(Enc& e) const { return e.u64(asset).addr(to).u64(amount); }
};
constexpr auto json_codec(Mint*) {
  using namespace json;
  return record<Mint>("Mint", field("asset", &Mint::asset), field("to", &Mint::to),
                      field("amount", &Mint::amount));
}

// 12: move `amount` units of asset `asset` from the sender to `to`.
struct AssetTransfer {
  uint64_t asset = 0;
  Address to;
  uint64_t amount = 0;

  bool operator==(const AssetTransfer&) const = default;
  Enc& enc(Enc& e) const { return e.u64(asset).addr(to).u64(amount); }
};
constexpr auto json_codec(AssetTransfer*) {
  using namespace json;
  return record<AssetTransfer>("AssetTransfer", field("asset", &AssetTransfer::asset),
                               field("to", &AssetTransfer::to), field("amount", &AssetTransfer::amount));
}

// 13: destroy `amount` units of asset `asset` held by the sender.
struct Burn {
  uint64_t asset = 0;
  uint64_t amount = 0;

  bool operator==(const Burn&) const = default;
  Enc& enc(Enc& e) const { return e.u64(asset).u64(amount); }
};
constexpr auto json_codec(Burn*) {
  using namespace json;
  return record<Burn>("Burn", field("asset", &Burn::asset), field("amount", &Burn::amount));
}

// 14: the issuer freezes or unfreezes the holding of `account` in `asset`.
struct SetFrozen {
  uint64_t asset = 0;
  Address account;
  bool frozen = false;

  bool operator==(const SetFrozen&) const = default;
  Enc& enc(Enc& e) const { return e.u64(asset).addr(account).boolean(frozen); }
};
constexpr auto json_codec(SetFrozen*) {
  using namespace json;
  return record<SetFrozen>("SetFrozen", field("asset", &SetFrozen::asset),
                           field("account", &SetFrozen::account), field("frozen", &SetFrozen::frozen));
}

// 15: the issuer takes `amount` units of `asset` back from `account`.
struct Clawback {
  uint64_t asset = 0;
  Address account;
  uint64_t amount = 0;

  bool operator==(const Clawback&) const = default;
  Enc& enc(Enc& e) const { return e.u64(asset).addr(account).u64(amount); }
};
constexpr auto json_codec(Clawback*) {
  using namespace json;
  return record<Clawback>("Clawback", field("asset", &Clawback::asset), field("account", &Clawback::account),
                          field("amount", &Clawback::amount));
}

// 16: the issuer replaces the URL, renounces powers for good, and sets a new mint allowance when one is
// present.
struct UpdateAsset {
  uint64_t asset = 0;
  std::string url;
  bool renounce_freeze = false;
  bool renounce_clawback = false;
  std::optional<uint64_t> mint_allowance;

  bool operator==(const UpdateAsset&) const = default;
  Enc& enc(Enc& e) const {
    return e.u64(asset).str(url).boolean(renounce_freeze).boolean(renounce_clawback).opt_u64(mint_allowance);
  }
};
constexpr auto json_codec(UpdateAsset*) {
  using namespace json;
  return record<UpdateAsset>("UpdateAsset", field("asset", &UpdateAsset::asset),
                             field("url", &UpdateAsset::url),
                             field("renounce_freeze", &UpdateAsset::renounce_freeze),
                             field("renounce_clawback", &UpdateAsset::renounce_clawback),
                             field("mint_allowance", &UpdateAsset::mint_allowance, omit_when_absent));
}

// 17: delegate `amount` coin units of the sender to `validator`.
struct Delegate {
  Address validator;
  uint64_t amount = 0;

  bool operator==(const Delegate&) const = default;
  Enc& enc(Enc& e) const { return e.addr(validator).u64(amount); }
};
constexpr auto json_codec(Delegate*) {
  using namespace json;
  return record<Delegate>("Delegate", field("validator", &Delegate::validator),
                          field("amount", &Delegate::amount));
}

// 18: withdraw `amount` coin units of the sender's delegation to `validator`.
struct Undelegate {
  Address validator;
  uint64_t amount = 0;

  bool operator==(const Undelegate&) const = default;
  Enc& enc(Enc& e) const { return e.addr(validator).u64(amount); }
};
constexpr auto json_codec(Undelegate*) {
  using namespace json;
  return record<Undelegate>("Undelegate", field("validator", &Undelegate::validator),
                            field("amount", &Undelegate::amount));
}

// 19: collect the sender's delegation rewards from `validator`.
struct ClaimRewards {
  Address validator;

  bool operator==(const ClaimRewards&) const = default;
  Enc& enc(Enc& e) const { return e.addr(validator); }
};
constexpr auto json_codec(ClaimRewards*) {
  using namespace json;
  return record<ClaimRewards>("ClaimRewards", field("validator", &ClaimRewards::validator));
}

// 20: the sending validator's commission on its delegators' rewards (10,000 = 100%).
struct SetCommission {
  uint64_t commission_bps = 0;

  bool operator==(const SetCommission&) const = default;
  Enc& enc(Enc& e) const { return e.u64(commission_bps); }
};
constexpr auto json_codec(SetCommission*) {
  using namespace json;
  return record<SetCommission>("SetCommission", field("commission_bps", &SetCommission::commission_bps));
}

// 21: lock `amount` coin units for `recipient`, claimable with the SHA-256 preimage of `hash_sha256` until
// `timeout_ms`, refundable to the sender after it.
struct HtlcLock {
  Address recipient;
  uint64_t amount = 0;
  Hash hash_sha256{};
  uint64_t timeout_ms = 0;

  bool operator==(const HtlcLock&) const = default;
  Enc& enc(Enc& e) const { return e.addr(recipient).u64(amount).hash32(hash_sha256).u64(timeout_ms); }
};
constexpr auto json_codec(HtlcLock*) {
  using namespace json;
  return record<HtlcLock>(
      "HtlcLock", field("recipient", &HtlcLock::recipient), field("amount", &HtlcLock::amount),
      field("hash_sha256", &HtlcLock::hash_sha256, json::hex32), field("timeout_ms", &HtlcLock::timeout_ms));
}

// 22: claim contract `id` with the 32-byte preimage of its hash lock.
struct HtlcClaim {
  uint64_t id = 0;
  Hash preimage{};

  bool operator==(const HtlcClaim&) const = default;
  Enc& enc(Enc& e) const { return e.u64(id).hash32(preimage); }
};
constexpr auto json_codec(HtlcClaim*) {
  using namespace json;
  return record<HtlcClaim>("HtlcClaim", field("id", &HtlcClaim::id),
                           field("preimage", &HtlcClaim::preimage, json::hex32));
}

// 23: refund contract `id` to its sender after its timeout.
struct HtlcRefund {
  uint64_t id = 0;

  bool operator==(const HtlcRefund&) const = default;
  Enc& enc(Enc& e) const { return e.u64(id); }
};
constexpr auto json_codec(HtlcRefund*) {
  using namespace json;
  return record<HtlcRefund>("HtlcRefund", field("id", &HtlcRefund::id));
}

// 24: register `name` for the sender (validate_name applies).
struct RegisterName {
  std::string name;

  bool operator==(const RegisterName&) const = default;
  Enc& enc(Enc& e) const { return e.str(name); }
};
constexpr auto json_codec(RegisterName*) {
  using namespace json;
  return record<RegisterName>("RegisterName", field("name", &RegisterName::name));
}

// 25: give up the sender's name.
struct ReleaseName {
  bool operator==(const ReleaseName&) const = default;
  Enc& enc(Enc& e) const { return e; }
};
constexpr auto json_codec(ReleaseName*) { return json::record<ReleaseName>("ReleaseName"); }
using TxKind =
    std::variant<Transfer, Bond, Unbond, SetSafety, CancelPending, ProposeRecovery, ApproveRecovery,
                 CancelRecovery, ClaimInheritance, Heartbeat, IssueAsset, Mint, AssetTransfer, Burn,
                 SetFrozen, Clawback, UpdateAsset, Delegate, Undelegate, ClaimRewards, SetCommission,
                 HtlcLock, HtlcClaim, HtlcRefund, RegisterName, ReleaseName>;

inline constexpr size_t kTxKindCount = std::variant_size_v<TxKind>;

// The JSON tags, in index order.
inline constexpr std::string_view kTxKindTags[] = {"transfer",
                                                   "bond",
                                                   "unbond",
                                                   "set_safety",
                                                   "cancel_pending",
                                                   "propose_recovery",
                                                   "approve_recovery",
                                                   "cancel_recovery",
                                                   "claim_inheritance",
                                                   "heartbeat",
                                                   "issue_asset",
                                                   "mint",
                                                   "asset_transfer",
                                                   "burn",
                                                   "set_frozen",
                                                   "clawback",
                                                   "update_asset",
                                                   "delegate",
                                                   "undelegate",
                                                   "claim_rewards",
                                                   "set_commission",
                                                   "htlc_lock",
                                                   "htlc_claim",
                                                   "htlc_refund",
                                                   "register_name",
                                                   "release_name"};
static_assert(std::size(kTxKindTags) == kTxKindCount);

// The field lists above, as one tagged union.
constexpr auto tx_kind_union() { return json::tagged_union<TxKind>("TxKind", "type", kTxKindTags); }

// The JSON codec of TxKind: the union above, instantiated once in
// tx_kind.cpp rather than in every reader of records that hold a kind. An
// unknown tag is untrusted text: its message shows it through
// text::printable (escaped, cut to 64 bytes), so that no control character
// (C0, DEL or C1) reaches a terminal or a log.
struct TxKindCodec {
  using value_type = TxKind;
  Status read(json::Reader& r, TxKind& out) const;
  void write(json::Writer& w, const TxKind& k) const;
};
constexpr TxKindCodec json_codec(TxKind*) { return {}; }

// The kind's index byte (0x00 to 0x19) and its JSON tag.
inline uint8_t kind_index(const TxKind& k) { return static_cast<uint8_t>(k.index()); }
inline std::string_view kind_tag(const TxKind& k) { return kTxKindTags[k.index()]; }

// Appends the kind's body (index byte, then the members), without the
// wrapping length.
Enc& enc_kind(Enc& e, const TxKind& k);
// The body alone.
Bytes kind_body(const TxKind& k);

}  // namespace qvl::types
