// The airdrop: scoring a test network's validators and sharing the pool.
//
// tools::airdrop reads the rules and approved-operators files, reads a
// test-network node's validator list (now, or as stored at a height) through
// tools::get, scores every validator that qualifies and every contributor,
// and hands the points to tools::allocate, which shares the pool in
// proportion to the points under the cap per recipient and the cap per
// operator. The list is written to `out` and a summary printed. It only
// reads from the node; a failure before the write leaves `out` untouched.
//
// allocate is pure and exact: every share is points × pool ÷ total in 128
// bits, rounded down; what the caps and rounding leave stays in the reserve
// and is never redistributed.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/airdrop_files.h"

namespace qvl::tools {

inline constexpr uint64_t kMaxPoolCoins = 15'000'000;
inline constexpr uint64_t kMaxCapCoins = 100'000'000;

struct ScoreEntry {
  uint64_t points = 0;
  std::optional<ValidatorKey> key;
  std::vector<std::string> reasons;
};

// Scores by address, in ascending address order.
using ScoreTable = std::map<Address, ScoreEntry>;

struct Allocation {
  uint64_t total_points = 0;
  std::vector<Recipient> recipients;  // nonzero amounts, amount descending, then address
};

// The three rule limits in the order of their messages: "pool exceeds the
// 15,000,000 airdrop allocation", "cap_coins is too large" and, with
// `with_operator_cap`, "operator_cap_coins is too large".
Status check_rule_limits(const AirdropRules& rules, bool with_operator_cap);

// Shares the pool. Fails with the limits' messages, "points overflow" and
// "no one qualifies under these rules yet" (total points 0).
Result<Allocation> allocate(const AirdropRules& rules, ScoreTable scores,
                            const std::map<Address, std::string>& operators);

// Adds one validator element of a /validators answer to the table when it
// qualifies (signing, slashing, jailing, address, exclusion, approval, in
// that order). An address that does not read, a missing or unknown `alg` of
// a qualifying approved validator, and "points overflow" end the run.
Status score_validator(const AirdropRules& rules, const std::map<Address, std::string>& operators,
                       const json::Value& validator, ScoreTable& scores);

// Adds the rules' contributors, skipping excluded addresses.
Status score_contributors(const AirdropRules& rules, ScoreTable& scores);

Status airdrop(std::string_view rpc, const std::string& rules_path, const std::string& operators_path,
               std::optional<uint64_t> height, const std::string& out, std::ostream& print);

}  // namespace qvl::tools
