// Delayed actions: Pending (the value of the pending tree, tag 7) and
// PendingAction, the tagged union of the ten changes a delayed action can
// carry out.
//
// The variant index (0 to 9) is the tag byte of the leaf bytes; it is the
// delayed actions' own numbering, not the transaction kinds'. JSON: an
// object whose member "type" names the variant (written first; read
// anywhere among the members), or an array of the tag then the members. A
// document read from buffered content (a peer message) may also give the
// tag as the variant's index; one read from text may not.
//
// Tracked amount of a Pending: the coins its action holds (the amount of a
// transfer, htlc_lock, bond or delegate), 0 for the other six; asset units
// are not coins.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "crypto/address.h"
#include "json/json.h"
#include "types/json_forms.h"
#include "types/safety.h"
#include "util/bytes.h"
#include "util/u128.h"

namespace qvl {

namespace pending {

struct Transfer {
  Address to;
  uint64_t amount = 0;
  bool operator==(const Transfer&) const = default;
};
struct SetSafety {
  types::Safety safety;
  bool operator==(const SetSafety&) const = default;
};
struct AssetTransfer {
  uint64_t asset = 0;
  Address to;
  uint64_t amount = 0;
  bool operator==(const AssetTransfer&) const = default;
};
struct HtlcLock {
  Address recipient;
  uint64_t amount = 0;
  Hash hash_sha256{};
  uint64_t timeout_ms = 0;
  bool operator==(const HtlcLock&) const = default;
};
struct Bond {
  uint64_t amount = 0;
  bool operator==(const Bond&) const = default;
};
struct Delegate {
  Address validator;
  uint64_t amount = 0;
  bool operator==(const Delegate&) const = default;
};
struct Mint {
  uint64_t asset = 0;
  Address to;
  uint64_t amount = 0;
  bool operator==(const Mint&) const = default;
};
struct Burn {
  uint64_t asset = 0;
  uint64_t amount = 0;
  bool operator==(const Burn&) const = default;
};
struct UpdateAsset {
  uint64_t asset = 0;
  bool renounce_freeze = false;
  bool renounce_clawback = false;
  std::optional<uint64_t> mint_allowance;  // left out when absent, never null
  bool operator==(const UpdateAsset&) const = default;
};
struct Unfreeze {
  uint64_t asset = 0;
  Address account;  // the holder to unfreeze
  bool operator==(const Unfreeze&) const = default;
};

constexpr auto json_codec(Transfer*) {
  using namespace json;
  return record<Transfer>("Transfer", field("to", &Transfer::to), field("amount", &Transfer::amount));
}
constexpr auto json_codec(SetSafety*) {
  using namespace json;
  return record<SetSafety>("SetSafety", field("safety", &SetSafety::safety));
}
constexpr auto json_codec(AssetTransfer*) {
  using namespace json;
  return record<AssetTransfer>("AssetTransfer", field("asset", &AssetTransfer::asset),
                               field("to", &AssetTransfer::to), field("amount", &AssetTransfer::amount));
}
constexpr auto json_codec(HtlcLock*) {
  using namespace json;
  return record<HtlcLock>(
      "HtlcLock", field("recipient", &HtlcLock::recipient), field("amount", &HtlcLock::amount),
      field("hash_sha256", &HtlcLock::hash_sha256, json::hex32), field("timeout_ms", &HtlcLock::timeout_ms));
}
constexpr auto json_codec(Bond*) {
  using namespace json;
  return record<Bond>("Bond", field("amount", &Bond::amount));
}
constexpr auto json_codec(Delegate*) {
  using namespace json;
  return record<Delegate>("Delegate", field("validator", &Delegate::validator),
                          field("amount", &Delegate::amount));
}
constexpr auto json_codec(Mint*) {
  using namespace json;
  return record<Mint>("Mint", field("asset", &Mint::asset), field("to", &Mint::to),
                      field("amount", &Mint::amount));
}
constexpr auto json_codec(Burn*) {
  using namespace json;
  return record<Burn>("Burn", field("asset", &Burn::asset), field("amount", &Burn::amount));
}
constexpr auto json_codec(UpdateAsset*) {
  using namespace json;
  return record<UpdateAsset>("UpdateAsset", field("asset", &UpdateAsset::asset),
                             field("renounce_freeze", &UpdateAsset::renounce_freeze),
                             field("renounce_clawback", &UpdateAsset::renounce_clawback),
                             field("mint_allowance", &UpdateAsset::mint_allowance, omit_when_absent));
}
constexpr auto json_codec(Unfreeze*) {
  using namespace json;
  return record<Unfreeze>("Unfreeze", field("asset", &Unfreeze::asset), field("account", &Unfreeze::account));
}

}  // namespace pending

using PendingAction = std::variant<pending::Transfer, pending::SetSafety, pending::AssetTransfer,
                                   pending::HtlcLock, pending::Bond, pending::Delegate, pending::Mint,
                                   pending::Burn, pending::UpdateAsset, pending::Unfreeze>;

// ADL finds json_codec(PendingAction*) through the alternatives' namespace.
namespace pending {
constexpr auto json_codec(PendingAction*) {
  return json::tagged_union<PendingAction>("PendingAction", "type",
                                           {"transfer", "set_safety", "asset_transfer", "htlc_lock", "bond",
                                            "delegate", "mint", "burn", "update_asset", "unfreeze"});
}
}  // namespace pending

// The coins an action holds (see above).
uint64_t held_coins(const PendingAction& a);

// The JSON value form the HTTP answers embed: an object value whose members
// come out sorted by name when written with json::write_sorted.
json::Value pending_action_value(const PendingAction& a);

struct Pending {
  Address account;  // the owner: the sender of the transaction that made it
  uint64_t execute_at_ms = 0;
  PendingAction action;

  bool operator==(const Pending&) const = default;
  // account, execute_at_ms, the variant index byte, the members.
  Bytes leaf_bytes() const;
  u128 tracked_amount() const { return held_coins(action); }
};

constexpr auto json_codec(Pending*) {
  using namespace json;
  return record<Pending>("Pending", field("account", &Pending::account),
                         field("execute_at_ms", &Pending::execute_at_ms), field("action", &Pending::action));
}

}  // namespace qvl
