/*
 * Measures a test network and writes the airdrop list. airdrop reads the two input files, fetches
 * the validators, and lets score_validator and score_contributors add points to one table keyed by
 * address, so an address that both validates and contributes ends with a single entry. allocate
 * then turns points into units, applying the recipient cap first and the operator cap to what is
 * left. Amounts in coins are multiplied into units only after check_rule_limits has passed. The
 * list is written last, once everything before it has succeeded.
 */
#include "tools/airdrop.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <ostream>

#include "tools/coins.h"
#include "tools/files.h"
#include "tools/http.h"
#include "util/checked.h"
#include "util/u128.h"

namespace qvl::tools {
namespace {

// Stands in for a missing member, so that field_of can return a reference in every case; callers
// test the type before they use the value.
const json::Value kNoValue;

// The result may point into `v`, so `v` must outlive it.
const json::Value& field_of(const json::Value& v, std::string_view name) {
  const json::Value* m = v.is_object() ? v.find(name) : nullptr;
  return m ? *m : kNoValue;
}

std::string text_or_empty(const json::Value& v) {
  return v.is_string() ? std::string(v.as_string()) : std::string();
}

// A decimal u128 with an optional leading '+', else 0.
u128 weight_of(const json::Value& v) {
  if (!v.is_string()) return 0;
  std::string_view t = v.as_string();
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  return parse_u128(t).value_or(0);
}

Error points_overflow() { return fail("points overflow"); }

}  // namespace

Status check_rule_limits(const AirdropRules& rules, bool with_operator_cap) {
  if (rules.pool_coins > kMaxPoolCoins) return fail("pool exceeds the 15,000,000 airdrop allocation");
  if (rules.cap_coins > kMaxCapCoins) return fail("cap_coins is too large");
  // The cap in force is tested, so an operator cap of 0 is judged by the value of cap_coins.
  if (with_operator_cap && rules.operator_cap_in_force() > kMaxCapCoins) {
    return fail("operator_cap_coins is too large");
  }
  return {};
}

Result<Allocation> allocate(const AirdropRules& rules, ScoreTable scores,
                            const std::map<Address, std::string>& operators) {
  QVL_TRY(check_rule_limits(rules, true));
  // Under the limits all three fit in 64 bits.
  const uint64_t pool = rules.pool_coins * kUnitsPerCoin;
  const uint64_t cap = rules.cap_coins * kUnitsPerCoin;
  const uint64_t operator_cap = rules.operator_cap_in_force() * kUnitsPerCoin;

  uint64_t total = 0;
  for (const auto& [address, entry] : scores) {
    std::optional<uint64_t> sum = checked_add(total, entry.points);
    if (!sum) return points_overflow();
    total = *sum;
  }
  // Besides reporting an empty result, this keeps the division by total below from dividing by
  // zero.
  if (total == 0) return fail("no one qualifies under these rules yet");

  std::vector<Recipient> recipients;
  recipients.reserve(scores.size());
  for (auto& [address, entry] : scores) {
    Recipient r;
    r.address = address;
    r.points = entry.points;
    // The product can pass 64 bits, but the quotient cannot exceed the pool because no entry has
    // more points than the total. With points 1 and 2 and a pool of 100 units, the shares are 33
    // and 66, and 1 unit stays unallocated.
    const uint64_t share = static_cast<uint64_t>(u128{entry.points} * pool / total);
    r.amount = std::min(share, cap);
    // Compared with the uncapped share: a share that exactly equals the cap loses nothing and is
    // not marked.
    r.capped = share > cap;
    r.validator_key = std::move(entry.key);
    r.reasons = std::move(entry.reasons);
    // A contributor who is no operator's validator has no operator here, so only the recipient cap
    // applies to it.
    if (auto op = operators.find(address); op != operators.end()) r.operator_ = op->second;
    recipients.push_back(std::move(r));
  }

  // The sums are taken after the recipient cap and finished before any amount is scaled, since
  // each recipient's cut depends on its operator's whole sum.
  std::map<std::string, u128> operator_sums;
  for (const Recipient& r : recipients) {
    if (r.operator_) operator_sums[*r.operator_] += r.amount;
  }
  for (Recipient& r : recipients) {
    if (!r.operator_) continue;
    const u128 sum = operator_sums.at(*r.operator_);
    if (sum <= operator_cap) continue;
    // Scales an operator's recipients in proportion. With a cap of 100 and amounts of 90 and 60,
    // the sum is 150 and they become 60 and 40. Rounding down keeps the new sum at or below the
    // cap.
    r.amount = static_cast<uint64_t>(u128{operator_cap} * r.amount / sum);
    r.capped = true;
  }

  // Runs after both caps, as rounding in either step can leave nothing. The points of a dropped
  // recipient still count in the total.
  std::erase_if(recipients, [](const Recipient& r) { return r.amount == 0; });
  for (Recipient& r : recipients) r.amount_coins = coins(r.amount);
  // Addresses are unique, being the table's keys, so the tie-break fixes one order for a given
  // input.
  std::sort(recipients.begin(), recipients.end(), [](const Recipient& a, const Recipient& b) {
    if (a.amount != b.amount) return a.amount > b.amount;
    return a.address < b.address;
  });
  return Allocation{total, std::move(recipients)};
}

Status score_validator(const AirdropRules& rules, const std::map<Address, std::string>& operators,
                       const json::Value& v, ScoreTable& scores) {
  const json::Value& signed_blocks_v = field_of(v, "signed_blocks");
  // A count that is missing or not a u64 is taken as 0, which qualifies only if the rules ask for
  // no signed blocks.
  const uint64_t signed_blocks = signed_blocks_v.is_number() ? signed_blocks_v.as_u64().value_or(0) : 0;
  if (signed_blocks < rules.min_signed_blocks) return {};
  const json::Value& slashed = field_of(v, "slashed");
  if (!slashed.is_string()) return {};
  // The amount is decimal text, so one nonzero digit anywhere means a slash: "0" passes and "10"
  // does not. A missing value disqualifies too, as does a missing `jailed` below.
  if (slashed.as_string().find_first_of("123456789") != std::string_view::npos) return {};
  const json::Value& jailed = field_of(v, "jailed");
  if (!jailed.is_bool() || jailed.as_bool()) return {};
  // Read only after the checks above, so a malformed address on a validator they already turned
  // away does not end the run.
  QVL_ASSIGN(const Address address, Address::from_hex(text_or_empty(field_of(v, "address"))));
  if (rules.excludes(address)) return {};
  if (!operators.contains(address)) return {};

  // The weight is in units times blocks; dividing gives whole coin-blocks, and a remainder smaller
  // than one coin-block earns nothing.
  const u128 coin_blocks = weight_of(field_of(v, "signed_weight")) / kUnitsPerCoin;
  // Must come before the narrowing cast below, which would otherwise drop the high bits.
  if (coin_blocks > UINT64_MAX) return points_overflow();
  QVL_ASSIGN(const Alg alg, json::from_value<Alg>(field_of(v, "alg")));
  ScoreEntry& entry = scores[address];
  std::optional<uint64_t> points =
      checked_mul(static_cast<uint64_t>(coin_blocks), rules.points_per_coin_block);
  if (!points) return points_overflow();
  // Adds to what the entry holds, so an address listed twice collects the points and reasons of
  // both elements.
  std::optional<uint64_t> sum = checked_add(entry.points, *points);
  if (!sum) return points_overflow();
  entry.points = *sum;
  entry.key = ValidatorKey{alg, text_or_empty(field_of(v, "pubkey"))};
  entry.reasons.push_back(
      fmt::format("validator: {} signed blocks, {} coin-blocks", signed_blocks, to_string_u128(coin_blocks)));
  return {};
}

Status score_contributors(const AirdropRules& rules, ScoreTable& scores) {
  for (const Contributor& c : rules.contributors) {
    if (rules.excludes(c.address)) continue;
    // No approval or signing record is needed here. The entry may be new, in which case it has no
    // validator key, or may already hold validator points that these add to.
    ScoreEntry& entry = scores[c.address];
    std::optional<uint64_t> sum = checked_add(entry.points, c.points);
    if (!sum) return points_overflow();
    entry.points = *sum;
    entry.reasons.push_back(c.reason);
  }
  return {};
}

Status airdrop(std::string_view rpc, const std::string& rules_path, const std::string& operators_path,
               std::optional<uint64_t> height, const std::string& out, std::ostream& print) {
  // The raw bytes are kept because the hashes in the list are taken over exactly what was parsed.
  QVL_ASSIGN(const std::string rules_bytes, read_text(rules_path));
  QVL_ASSIGN(const AirdropRules rules, json::from_text<AirdropRules>(rules_bytes));
  QVL_ASSIGN(const std::string operators_bytes, read_text(operators_path));
  QVL_ASSIGN(const ApprovedOperators approved, json::from_text<ApprovedOperators>(operators_bytes));
  QVL_ASSIGN(const auto operators, ApprovedOperators::by_address(approved));
  // An early check, before the node is contacted; the operator cap is left to allocate, which
  // checks all three limits.
  QVL_TRY(check_rule_limits(rules, false));

  QVL_ASSIGN(const json::Value status, get(rpc, "/status"));
  // Declared outside the branches because `validators` below refers into it until scoring is done.
  json::Value answer;
  uint64_t measured_height = 0;
  std::string block_hash;
  if (height) {
    QVL_ASSIGN(answer, get(rpc, fmt::format("/validators/at/{}?keys=1", *height)));
    measured_height = *height;
    block_hash = text_or_empty(field_of(answer, "block_hash"));
  } else {
    QVL_ASSIGN(answer, get(rpc, "/validators?keys=1"));
    const json::Value& h = field_of(status, "height");
    measured_height = h.is_number() ? h.as_u64().value_or(0) : 0;
    block_hash = text_or_empty(field_of(status, "last_block_hash"));
  }
  const json::Value& validators = field_of(answer, "validators");
  if (!validators.is_array()) return fail("bad /validators response");

  ScoreTable scores;
  for (const json::Value& v : validators.as_array()) QVL_TRY(score_validator(rules, operators, v, scores));
  QVL_TRY(score_contributors(rules, scores));
  QVL_ASSIGN(Allocation allocation, allocate(rules, std::move(scores), operators));

  AirdropList list;
  for (const Recipient& r : allocation.recipients) list.total_allocated += r.amount;  // at most the pool
  // Cannot wrap: the rounded-down shares add up to at most the pool, and the caps only lower them.
  list.unallocated_returns_to_reserve = rules.pool_coins * kUnitsPerCoin - list.total_allocated;
  list.testnet_chain_id = text_or_empty(field_of(status, "chain_id"));
  list.rules_sha3 = sha3_hex(rules_bytes);
  list.operators_sha3 = sha3_hex(operators_bytes);
  list.testnet_height = measured_height;
  list.testnet_block_hash = block_hash;
  list.total_points = allocation.total_points;
  list.recipients = std::move(allocation.recipients);
  QVL_TRY(write_json(out, list));

  print << fmt::format("Airdrop from {} at height {} (rules sha3 {}\u2026, operators sha3 {}\u2026)\n",
                       list.testnet_chain_id, list.testnet_height, list.rules_sha3.substr(0, 16),
                       list.operators_sha3.substr(0, 16));
  print << fmt::format("  {} recipients, {} coins allocated, {} coins return to the reserve (caps)\n",
                       list.recipients.size(), coins(list.total_allocated),
                       coins(list.unallocated_returns_to_reserve));
  // The list is sorted by amount, so these are the ten largest at most.
  for (size_t i = 0; i < list.recipients.size() && i < 10; ++i) {
    const Recipient& r = list.recipients[i];
    print << fmt::format("  {}\u2026  {:>18}  {}{}\n", r.address.to_hex().substr(0, 14), r.amount_coins,
                         fmt::join(r.reasons, "; "), r.capped ? " [capped]" : "");
  }
  print << "written to " << out << "\n";
  return {};
}

}  // namespace qvl::tools
