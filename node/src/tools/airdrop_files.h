// The airdrop's three files: the rules, the approved operators and the list.
//
// AirdropRules ("airdrop-rules.json") says how many coins are shared, the
// caps per recipient and per operator, the scoring constants, contributors'
// extra points and the excluded addresses. ApprovedOperators maps each
// approved operator's name to the test-network validator addresses it runs.
// AirdropList ("airdrop.json") is the measured result: one Recipient per
// address with a nonzero amount, with the SHA3-256 of the two input files'
// exact bytes, so that the main-network genesis can refuse a list that was
// not made from the published files.
//
// JSON: members in declaration order; readers skip unknown members, refuse
// repeated ones and missing required ones. Addresses are 66 hex characters
// (Address::from_hex: "0x" and surrounding blanks allowed, bech32m not).
// Numbers are u64; `_coins` members count whole coins, other amounts units.
// The limits on the rules are enforced where the rules are used, not here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypto/address.h"
#include "crypto/alg.h"
#include "json/json.h"
#include "types/json_forms.h"
#include "util/result.h"

namespace qvl::tools {

struct Contributor {
  Address address;
  uint64_t points = 0;
  std::string reason;  // copied into the recipient's reasons

  bool operator==(const Contributor&) const = default;
};

struct AirdropRules {
  uint64_t pool_coins = 0;
  uint64_t cap_coins = 0;
  uint64_t min_signed_blocks = 0;
  uint64_t points_per_coin_block = 0;
  uint64_t operator_cap_coins = 0;  // 0: the value of cap_coins
  std::vector<Contributor> contributors;
  std::vector<Address> exclude;

  bool operator==(const AirdropRules&) const = default;

  // The operator cap in force: operator_cap_coins, or cap_coins when 0.
  uint64_t operator_cap_in_force() const { return operator_cap_coins ? operator_cap_coins : cap_coins; }
  bool excludes(const Address& a) const;
};

struct ApprovedOperators {
  // Operator name to its validator addresses; names in ascending byte
  // order, a name given twice keeping its last list.
  std::map<std::string, std::vector<Address>> operators;

  bool operator==(const ApprovedOperators&) const = default;

  // Address to operator name. "address {} is listed under two operators"
  // when an address appears twice, under two names or under one.
  static Result<std::map<Address, std::string>> by_address(const ApprovedOperators& operators);
};

// A validator key as the node's validator list gave it: the algorithm and
// the public key's hex text, unchanged.
using ValidatorKey = std::pair<Alg, std::string>;

struct Recipient {
  Address address;
  uint64_t points = 0;
  uint64_t amount = 0;  // units
  std::string amount_coins;
  bool capped = false;
  std::optional<ValidatorKey> validator_key;
  std::vector<std::string> reasons;
  std::optional<std::string> operator_;  // JSON "operator"

  bool operator==(const Recipient&) const = default;
};

struct AirdropList {
  std::string rules_sha3;
  std::string operators_sha3;
  std::string testnet_chain_id;
  uint64_t testnet_height = 0;
  std::string testnet_block_hash;
  uint64_t total_points = 0;
  uint64_t total_allocated = 0;
  uint64_t unallocated_returns_to_reserve = 0;
  std::vector<Recipient> recipients;  // amount descending, then address

  bool operator==(const AirdropList&) const = default;
};

// The rules file's template values, and its text as airdrop_template writes
// it (pretty, no `exclude`, no final line feed).
AirdropRules template_rules();

// Writes the template to `out` (parent folders created, an existing file
// replaced) and prints "rules template written to {}. Publish it BEFORE the
// measurement period starts.".
Status airdrop_template(const std::string& out, std::ostream& print);

// The SHA3-256 of a file's exact bytes as 64 lowercase hex characters.
std::string sha3_hex(std::string_view bytes);

}  // namespace qvl::tools

namespace qvl::tools {

constexpr auto json_codec(Contributor*) {
  using namespace json;
  return record<Contributor>("Contributor", field("address", &Contributor::address),
                             field("points", &Contributor::points), field("reason", &Contributor::reason));
}

constexpr auto json_codec(AirdropRules*) {
  using namespace json;
  using R = AirdropRules;
  return record<R>("AirdropRules", field("pool_coins", &R::pool_coins), field("cap_coins", &R::cap_coins),
                   field("min_signed_blocks", &R::min_signed_blocks),
                   field("points_per_coin_block", &R::points_per_coin_block),
                   field("operator_cap_coins", &R::operator_cap_coins, or_default),
                   field("contributors", &R::contributors, or_default),
                   field("exclude", &R::exclude, omit_when_empty));
}

constexpr auto json_codec(ApprovedOperators*) {
  using namespace json;
  return record<ApprovedOperators>("ApprovedOperators", field("operators", &ApprovedOperators::operators));
}

constexpr auto json_codec(Recipient*) {
  using namespace json;
  using R = Recipient;
  return record<R>("Recipient", field("address", &R::address), field("points", &R::points),
                   field("amount", &R::amount), field("amount_coins", &R::amount_coins),
                   field("capped", &R::capped), field("validator_key", &R::validator_key),
                   field("reasons", &R::reasons), field("operator", &R::operator_, omit_when_absent));
}

constexpr auto json_codec(AirdropList*) {
  using namespace json;
  using L = AirdropList;
  return record<L>("AirdropList", field("rules_sha3", &L::rules_sha3),
                   field("operators_sha3", &L::operators_sha3, or_default),
                   field("testnet_chain_id", &L::testnet_chain_id),
                   field("testnet_height", &L::testnet_height),
                   field("testnet_block_hash", &L::testnet_block_hash),
                   field("total_points", &L::total_points), field("total_allocated", &L::total_allocated),
                   field("unallocated_returns_to_reserve", &L::unallocated_returns_to_reserve),
                   field("recipients", &L::recipients));
}

}  // namespace qvl::tools
