// Sample records of the kinds the system declares (a transaction with a
// tagged-union kind, an enum, a hex codec, maps and sets), used by the
// record-layer tests. The real records live in their own modules.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "json/hex.h"
#include "json/json.h"
#include "util/hex.h"

namespace sample {

using namespace qvl;

// Byte strings as lowercase hex: the record layer's own codec.
using json::hexbytes;

// A 4-byte identifier with its own hex text form, usable as a map key (what
// Address will be).
struct Id {
  // Zeroed by default, so an id that was never set is written as 00000000.
  std::array<uint8_t, 4> bytes{};
  bool operator==(const Id&) const = default;
  // std::map and std::set need this order. It compares bytes from the first on, which is also the
  // order of the lowercase hex texts.
  bool operator<(const Id& o) const { return bytes < o.bytes; }
};
// Values and map keys share one parse function, so an id follows the same rules and gives the same
// messages in both places.
struct IdCodec {
  using value_type = Id;
  static Status parse(std::string_view s, Id& out) {
    // Eight hex digits make four bytes. The length is checked first, so text of another length
    // gets this message and not one about its digits.
    if (s.size() != 8) return Error("id must be 4 bytes");
    return hex::decode_into(s, out.bytes);
  }
  Status read(json::Reader& r, Id& out) const {
    std::string_view s;
    // The second argument completes the message for a value of another type, as in "expected an
    // id".
    QVL_TRY(r.read_string(s, "an id"));
    return parse(s, out);
  }
  void write(json::Writer& w, const Id& v) const { w.hex(v.bytes); }
  Status read_key(std::string_view name, Id& out) const { return parse(name, out); }
  void write_key(json::Writer& w, const Id& v) const { w.key(hex::encode(v.bytes)); }
};
// The unnamed pointer only selects the overload for its type; it is never read, so a null one will
// do. The other json_codec functions here work the same way.
constexpr IdCodec json_codec(Id*) { return {}; }

enum class Alg { ml_dsa44, ml_dsa65, slh_dsa };
// Names are matched to enumerators by position, so a new enumerator needs its name at the same
// place in this list.
constexpr auto json_codec(Alg*) {
  return json::enumeration<Alg>({"ml-dsa44", "ml-dsa65", "slh-dsa-sha2-128s"});
}

struct Transfer {
  Id to;
  uint64_t amount = 0;
  bool operator==(const Transfer&) const = default;
};
constexpr auto json_codec(Transfer*) {
  return json::record<Transfer>("Transfer", json::field("to", &Transfer::to),
                                json::field("amount", &Transfer::amount));
}

struct Bond {
  uint64_t amount = 0;
  bool operator==(const Bond&) const = default;
};
constexpr auto json_codec(Bond*) { return json::record<Bond>("Bond", json::field("amount", &Bond::amount)); }

struct IssueAsset {
  std::string name;
  uint64_t mint_allowance = 0;
  bool operator==(const IssueAsset&) const = default;
};
// A zero allowance is left out on output and a missing one reads as 0. Null is refused, since the
// member is a plain integer.
constexpr auto json_codec(IssueAsset*) {
  return json::record<IssueAsset>(
      "IssueAsset", json::field("name", &IssueAsset::name),
      json::field("mint_allowance", &IssueAsset::mint_allowance, json::omit_when_zero));
}

struct UpdateAsset {
  uint64_t asset = 0;
  // Absent and 0 are different values here, and omit_when_absent keeps them apart by leaving out
  // only the absent one.
  std::optional<uint64_t> mint_allowance;
  bool operator==(const UpdateAsset&) const = default;
};
constexpr auto json_codec(UpdateAsset*) {
  return json::record<UpdateAsset>(
      "UpdateAsset", json::field("asset", &UpdateAsset::asset),
      json::field("mint_allowance", &UpdateAsset::mint_allowance, json::omit_when_absent));
}

struct Heartbeat {
  bool operator==(const Heartbeat&) const = default;
};
// With no members of its own, this variant is written as an object that holds just the tag.
constexpr auto json_codec(Heartbeat*) { return json::record<Heartbeat>("Heartbeat"); }

using Kind = std::variant<Transfer, Bond, IssueAsset, UpdateAsset, Heartbeat>;
// The tags must stand in the order of the alternatives in Kind. Swapping two would write one
// variant under another's name, and would also change the index that buffered content may use as a
// tag.
constexpr auto json_codec(Kind*) {
  return json::tagged_union<Kind>("TxKind", "type",
                                  {"transfer", "bond", "issue_asset", "update_asset", "heartbeat"});
}

struct Tx {
  uint32_t version = 1;
  std::string chain_id;
  Id from;
  uint64_t nonce = 0;
  // A default Kind holds the variant's first alternative, Transfer.
  Kind kind;
  Alg alg = Alg::ml_dsa44;
  Bytes pubkey;
  Bytes sig;
  std::optional<Id> sponsor;
  bool operator==(const Tx&) const = default;
};
constexpr auto json_codec(Tx*) {
  using namespace json;
  // The order of the fields sets both the order of output and the positions in the array form, so
  // moving one changes what existing arrays mean. pubkey may be missing but sig may not. sponsor
  // needs no presence rule: as an optional it may be missing, and it is written as null.
  return record<Tx>("Tx", field("version", &Tx::version, or_value(1u)), field("chain_id", &Tx::chain_id),
                    field("from", &Tx::from), field("nonce", &Tx::nonce), field("kind", &Tx::kind),
                    field("alg", &Tx::alg), field("pubkey", &Tx::pubkey, hexbytes, or_default),
                    field("sig", &Tx::sig, hexbytes), field("sponsor", &Tx::sponsor));
}

// Containers and the remaining presences.
struct Holdings {
  std::map<Id, uint64_t> balances;
  std::map<uint64_t, std::string> names;
  std::set<Id> frozen;
  std::vector<Tx> late;
  std::optional<std::pair<uint32_t, Bond>> locked;
  // This default has to equal the value given to omit_when_equal below. If they differed, a window
  // left out on output would read back as another number.
  uint64_t window = 10000;
  u128 supply = 0;
  int64_t delta = 0;
  uint8_t flags = 0;
  bool history = false;
  json::Value extra;
  bool operator==(const Holdings&) const = default;
};
constexpr auto json_codec(Holdings*) {
  using namespace json;
  // Only balances and supply must be present in an object. Of the others, late, window and history
  // may vanish from the output, while the rest are written even when they hold their defaults.
  return record<Holdings>(
      "Holdings", field("balances", &Holdings::balances), field("names", &Holdings::names, or_default),
      field("frozen", &Holdings::frozen, or_default), field("late", &Holdings::late, omit_when_empty),
      field("locked", &Holdings::locked),
      field("window", &Holdings::window, omit_when_equal(uint64_t{10000})),
      field("supply", &Holdings::supply), field("delta", &Holdings::delta, or_default),
      field("flags", &Holdings::flags, or_default), field("history", &Holdings::history, omit_when_zero),
      field("extra", &Holdings::extra, or_default));
}

}  // namespace sample
