/*
 * Turns an airdrop list into the main network's genesis file in numbered steps that each rely on
 * the ones before. The inputs are read and tied to the list by hash, recipients are checked and
 * summed, and each amount is then split into an unlocked twelfth, which becomes a stake or a
 * balance, and a vesting rest. The foundation's stake is derived from the airdrop stakes, so it is
 * added after them. The finished genesis is checked as a whole, written once and summarised on
 * `print`. Amounts are in units from step 4 on, and sums of stakes use 128 bits.
 */
#include "tools/genesis_mainnet.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <set>
#include <vector>

#include "json/json.h"
#include "tools/airdrop.h"
#include "tools/airdrop_files.h"
#include "tools/coins.h"
#include "tools/files.h"
#include "util/checked.h"
#include "util/hex.h"
#include "util/u128.h"

namespace qvl::tools {

// The values are positional. kMainnetRMin is also the floor that genesis_mainnet holds the
// foundation's stake to, so both follow one constant.
ChainParams mainnet_params() {
  return ChainParams{2'000,   86'400'000,   1'814'400'000,
                     600'000, kMainnetRMin, ChainParams::kDefaultDowntimeWindow};
}

Result<std::pair<Alg, Bytes>> read_public_key(const std::string& path) {
  QVL_ASSIGN(const std::string text, read_text(path));
  QVL_ASSIGN(const json::Value v, json::parse(text));
  // A missing `alg` is handed on as a null value, which leaves the verdict and its message to the
  // JSON reader.
  const json::Value* alg_v = v.is_object() ? v.find("alg") : nullptr;
  QVL_ASSIGN(const Alg alg, json::from_value<Alg>(alg_v ? *alg_v : json::Value()));
  const json::Value* pk = v.find("pubkey");
  // A `pubkey` that is present but not a string also falls through to `public_key`.
  if (!pk || !pk->is_string()) pk = v.find("public_key");
  if (!pk || !pk->is_string()) return fail("{} has no pubkey", path);
  QVL_ASSIGN(Bytes key, hex::decode(pk->as_string()));
  // The length depends on the algorithm, so it can be checked only once both have been read.
  if (key.size() != alg.public_key_size()) return fail("the foundation validator key has the wrong length");
  return std::pair<Alg, Bytes>{alg, std::move(key)};
}

namespace {

// "{label}{value}" with the label padded to 35 characters.
std::string column_line(std::string_view label, std::string_view value) {
  return fmt::format("{:<35}{}\n", label, value);
}

}  // namespace

Status genesis_mainnet(const std::string& chain_id, const std::string& airdrop, const std::string& rules_path,
                       const std::string& operators_path, const std::string& foundation,
                       const std::string& foundation_validator_key, uint64_t max_validators,
                       uint64_t genesis_time_ms, const std::string& out, std::ostream& print) {
  // 1. Every input, read whole.
  QVL_ASSIGN(const std::string list_text, read_text(airdrop));
  QVL_ASSIGN(const AirdropList list, json::from_text<AirdropList>(list_text));
  // Kept as raw text because step 2 hashes these bytes and step 4 parses the same ones: the rules
  // applied are the rules that were hashed. The operators file is treated alike.
  QVL_ASSIGN(const std::string rules_bytes, read_text(rules_path));
  QVL_ASSIGN(const std::string operators_bytes, read_text(operators_path));
  QVL_ASSIGN(const Address foundation_address, Address::from_hex(foundation));
  QVL_ASSIGN(const auto foundation_key, read_public_key(foundation_validator_key));

  // 2. The list's origin.
  if (sha3_hex(rules_bytes) != list.rules_sha3) {
    return fail("the airdrop list was not made from this rules file (rules_sha3 differs)");
  }
  if (sha3_hex(operators_bytes) != list.operators_sha3) {
    return fail("the airdrop list was not made from this approved-operators file (operators_sha3 differs)");
  }
  // 3.
  if (max_validators > kMaxGenesisValidators) {
    return fail("at most {} genesis validators (docs/GENESIS.md)", kMaxGenesisValidators);
  }
  // 4. The rules, in units.
  QVL_ASSIGN(const AirdropRules rules, json::from_text<AirdropRules>(rules_bytes));
  QVL_ASSIGN(const ApprovedOperators approved, json::from_text<ApprovedOperators>(operators_bytes));
  QVL_ASSIGN(const auto operators, ApprovedOperators::by_address(approved));
  QVL_TRY(check_rule_limits(rules, true));
  // The rules count whole coins and the list counts units, so the limits are converted before any
  // comparison: a pool of 10,000,000 coins becomes 1,000,000,000,000,000 units.
  const uint64_t pool = rules.pool_coins * kUnitsPerCoin;
  const uint64_t cap = rules.cap_coins * kUnitsPerCoin;
  const uint64_t operator_cap = rules.operator_cap_in_force() * kUnitsPerCoin;

  // 5. Each recipient in the list's own order.
  const Address foundation_validator = Address::from_pubkey(foundation_key.first.id(), foundation_key.second);
  // Addresses met so far; a second insert of the same one reports false and ends the run. Step 7
  // relies on this for a strict order.
  std::set<Address> seen;
  std::map<std::string, uint64_t> operator_totals;
  uint64_t total = 0;
  for (const Recipient& r : list.recipients) {
    const std::string who = r.address.to_hex();
    if (!seen.insert(r.address).second) return fail("recipient {} is listed twice", who);
    if (r.address == foundation_address || r.address == foundation_validator) {
      return fail("the foundation (or its validator key) cannot also be an airdrop recipient");
    }
    if (rules.excludes(r.address)) return fail("recipient {} is excluded by the rules", who);
    // A zero amount would otherwise leave a vesting entry of nothing in step 7.
    if (r.amount == 0) return fail("recipient {} has a zero amount", who);
    if (r.amount > cap)
      return fail("recipient {} gets {} units, above the rules' cap of {}", who, r.amount, cap);
    // Addresses of one operator share a single running total, so an operator cannot pass its cap
    // by spreading coins over several recipients. A recipient who is no approved operator is bound
    // only by the per-recipient cap and the pool.
    if (auto op = operators.find(r.address); op != operators.end()) {
      // The map's operator[] starts an operator at zero on first sight.
      std::optional<uint64_t> t = checked_add(operator_totals[op->second], r.amount);
      if (!t) return fail("operator total overflows");
      operator_totals[op->second] = *t;
      if (*t > operator_cap) {
        return fail("operator {} gets more than the rules' per-operator cap of {} coins", op->second,
                    coins(operator_cap));
      }
    }
    std::optional<uint64_t> t = checked_add(total, r.amount);
    if (!t) return fail("airdrop total overflows");
    total = *t;
  }
  // 6. Totals.
  if (total > pool) {
    return fail("recipients add up to {} coins, above the rules' pool of {} coins", coins(total),
                coins(pool));
  }
  // This limit is a constant of the program and holds even when the rules file allows a larger
  // pool.
  if (total > kAirdropShareLimit) return fail("airdrop exceeds 15%");
  if (list.total_allocated != total) {
    print << fmt::format(
        "warning: the list claims {} coins in total, its recipients add up to {}; using the recipients\n",
        coins(list.total_allocated), coins(total));
  }

  // 7. The entries, largest recipients first.
  std::vector<const Recipient*> order;
  for (const Recipient& r : list.recipients) order.push_back(&r);
  // Equal amounts are ordered by address. Since step 5 refused duplicates, no two entries compare
  // equal, so the result does not depend on the order of the list or on std::sort being unstable.
  std::sort(order.begin(), order.end(), [](const Recipient* a, const Recipient* b) {
    if (a->amount != b->amount) return a->amount > b->amount;
    return a->address < b->address;
  });
  Genesis g;
  g.chain_id = chain_id;
  g.genesis_time_ms = genesis_time_ms;
  g.params = mainnet_params();
  std::set<std::string> served;
  for (const Recipient* r : order) {
    // Integer division rounds down and the rest goes to vesting, so nothing is lost: 100 units
    // give 8 unlocked and 92 vesting. At the validator threshold of 12,000 coins the twelfth is
    // 1,000 coins, exactly kMainnetRMin.
    const uint64_t q = r->amount / 12;
    auto op = operators.find(r->address);
    // The `+ 1` keeps a place for the foundation: with max_validators 4, the third airdrop
    // validator passes (2 + 1 < 4) and a fourth does not. The end() test must stand before
    // op->second is read. As larger recipients come first, an operator is represented by its
    // largest eligible one.
    const bool chosen = r->amount >= kGenesisValidatorThreshold && r->validator_key &&
                        op != operators.end() && g.validators.size() + 1 < max_validators &&
                        !served.contains(op->second);
    if (chosen) {
      const Alg alg = r->validator_key->first;
      QVL_ASSIGN(Bytes pubkey, hex::decode(r->validator_key->second));
      if (pubkey.size() != alg.public_key_size()) {
        return fail("validator key of {} has the wrong length", r->address.to_hex());
      }
      // The address is derived from algorithm and key together, so a list cannot pair a recipient
      // with somebody else's key.
      if (Address::from_pubkey(alg.id(), pubkey) != r->address) {
        return fail("validator key does not belong to recipient {}", r->address.to_hex());
      }
      // Marked only after the key has passed its checks; later recipients of this operator get
      // plain accounts.
      served.insert(op->second);
      g.validators.push_back(GenesisValidator{
          fmt::format("{}-{}", op->second, r->address.to_hex().substr(0, 10)), alg, std::move(pubkey), q});
    } else if (r->amount >= 12) {
      // Below 12 units the twelfth is zero, so no empty account is created: 11 units vest in full.
      g.accounts.push_back(GenesisAccount{r->address, q, "airdrop, unlocked at genesis"});
    }
    // Added for validators and plain accounts alike. The amount is at least 1, because zero was
    // refused and a twelfth is less than the whole.
    g.vesting.push_back(GenesisVesting{r->address, r->amount - q, genesis_time_ms, kAirdropVestingMs,
                                       "airdrop, 1/12 per month"});
  }
  // 8.
  if (g.validators.size() < 3) {
    return fail("only {} airdrop genesis validators; with the foundation's, at least 4 are needed",
                g.validators.size());
  }
  // 9. The foundation's stake: at most a ninth of the airdrop stakes and at
  // most their median (the upper middle value for an even count).
  std::vector<uint64_t> stakes;
  // Summed before the foundation joins the list, so its own stake cannot raise the bound set on
  // it.
  u128 airdrop_stakes = 0;
  for (const GenesisValidator& v : g.validators) {
    stakes.push_back(v.stake);
    airdrop_stakes += v.stake;
  }
  std::sort(stakes.begin(), stakes.end());
  // Step 8 guarantees at least three stakes, so the index is valid.
  const uint64_t median = stakes[stakes.size() / 2];
  // The minimum is no larger than the 64-bit median, so the cast loses nothing. Nine stakes of
  // 1,000 coins allow the foundation 1,000; eight allow only 888, which the next check refuses.
  const uint64_t foundation_stake = static_cast<uint64_t>(std::min<u128>(airdrop_stakes / 9, median));
  if (foundation_stake < kMainnetRMin) {
    return fail("the foundation's validator would stake {} coins, below r_min", coins(foundation_stake));
  }
  g.validators.push_back(GenesisValidator{"foundation (published key)", foundation_key.first,
                                          foundation_key.second, foundation_stake});
  // Stake and vesting together make up the foundation's allocation. The subtraction cannot go
  // below zero: an airdrop of at most 15,000,000 coins unlocks at most 1,250,000, and a ninth of
  // that is under 139,000, against 5,000,000.
  g.vesting.push_back(GenesisVesting{foundation_address, must_sub(kFoundationAllocation, foundation_stake),
                                     genesis_time_ms, kFoundationVestingMs,
                                     "foundation, 48-month linear vesting"});
  // 10. The validator set.
  if (g.validators.size() < 4 || g.validators.size() > kMaxGenesisValidators) {
    return fail("{} genesis validators; 4 to {} are needed", g.validators.size(), kMaxGenesisValidators);
  }
  u128 stake_sum = 0;
  uint64_t largest = 0;
  for (const GenesisValidator& v : g.validators) {
    stake_sum += v.stake;
    largest = std::max(largest, v.stake);
  }
  // Multiplying in 128 bits avoids both overflow and the rounding of a division. Airdrop stakes of
  // 1,000, 1,000 and 1,000 coins bring a foundation stake of 333: 3,000 is below 3,333 and passes.
  // With 1,500, 1,000 and 1,000 the sum is 3,888, and 4,500 fails.
  if (u128{largest} * 3 >= stake_sum) {
    return fail("one genesis validator would hold a third or more of the voting weight ({} of {} coins)",
                coins(largest), coins(static_cast<uint64_t>(stake_sum)));
  }
  // 11. The genesis rules and the supply equation, then the one write.
  QVL_TRY(g.validate());
  // Recounted from the entries themselves, so a recipient dropped or entered twice in step 7 would
  // show up as a difference.
  u128 balances = 0, vesting = 0;
  for (const GenesisAccount& a : g.accounts) balances += a.balance;
  for (const GenesisVesting& v : g.vesting) vesting += v.amount;
  if (stake_sum + balances + vesting != u128{total} + kFoundationAllocation) {
    return fail("genesis allocation does not match the recipients");
  }
  // The summary follows the write, so it is printed only for a genesis that was stored.
  QVL_TRY(write_json(out, g));

  // 12. The summary. Every sum is below the cap here, so each fits 64 bits.
  const uint64_t allocated = static_cast<uint64_t>(stake_sum + balances + vesting);
  print << fmt::format("Mainnet genesis {} written to {}\n", chain_id, out);
  if (chain_id != Address::kMainChainId) {
    print << fmt::format("warning: addresses read qvlr1... only on chain id {}; on {} they read tqvlr1...\n",
                         Address::kMainChainId, chain_id);
  }
  print << fmt::format("  genesis validators   {:>3}   staking {} (unlocked coins only)\n",
                       g.validators.size(), coins(static_cast<uint64_t>(stake_sum)));
  print << fmt::format("  foundation validator {} (publish this key)\n", foundation_validator.to_hex());
  print << column_line("  unlocked airdrop accounts", coins(static_cast<uint64_t>(balances)));
  print << fmt::format("  vesting (airdrop 11 months, foundation 48 months) {}\n",
                       coins(static_cast<uint64_t>(vesting)));
  // The reserve has no entry of its own in the genesis built here; it is what the allocations
  // leave of the cap.
  print << column_line("  reserve (validator rewards)", coins(kSupplyCap - allocated));
  print << column_line("  total", coins(kSupplyCap));
  print << fmt::format("  genesis hash {}\n", hex::encode(g.hash()));
  print << "Publish this file and its hash BEFORE the genesis time.\n";
  return {};
}

}  // namespace qvl::tools
