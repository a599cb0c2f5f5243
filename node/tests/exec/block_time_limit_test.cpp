// A block dated at the last millisecond of the u64 range: every kind that
// adds the block time to a duration executes (or is refused) without an
// internal fault, its due, release, effective or deadline time held at the
// u64 maximum.
#include <gtest/gtest.h>

#include <functional>

#include "crypto/sha256.h"
#include "exec_fixture.h"

namespace qvl::exectest {
namespace {

constexpr uint64_t kMax = UINT64_MAX;
const uint64_t kT = kT0 + 10'000;

// Key 0 issued asset 1 (and holds 1,000 units, key 7 frozen), delegates 100
// to validator 8 and then set a vault (1,000,000 a day, one hour), a
// recovery delay of a day with guardians 3 and 4 (threshold 1), canceller 5
// and heir 1 after a day of inactivity. Key 2 bonded 2 coins; key 6
// delegates 1,000 to validator 8.
const State& prepared() {
  static const State s = [] {
    State st = first_state();
    auto ok = [&](size_t k, types::TxKind kind) {
      const Status r = run(st, k, std::move(kind), kT);
      EXPECT_TRUE(r.ok()) << message(r);
    };
    ok(0, types::IssueAsset{types::AssetMeta{"Gold", "GLD", 2, ""}, types::AssetPowers{true, true}, 10});
    ok(0, types::Mint{1, who(0), 1000});
    ok(0, types::SetFrozen{1, who(7), true});
    ok(0, types::Delegate{who(kVal0), 100});
    types::Safety sf;
    sf.guardians = {who(3), who(4)};
    sf.threshold = 1;
    sf.recovery_delay_ms = kDay;
    sf.vault_limit = 1'000'000;
    sf.vault_delay_ms = 3'600'000;
    sf.canceller = who(5);
    sf.heirs = {types::Heir{who(1), 10'000}};
    sf.inactivity_ms = kDay;
    ok(0, types::SetSafety{sf});
    ok(2, types::Bond{200'000'000});
    ok(6, types::Delegate{who(kVal0), 1000});
    return st;
  }();
  return s;
}

bool has_pending_due_at_max(const State& s) {
  for (const Pending& p : s.content.pending.values())
    if (p.execute_at_ms == kMax) return true;
  return false;
}

bool has_unbonding_at_max(const State& s) {
  for (const Unbonding& u : s.content.unbonding.entries().values())
    if (u.release_ms == kMax) return true;
  return false;
}

TEST(BlockTimeLimit, SumsWithTheBlockTimeHoldAtTheMaximum) {
  struct Row {
    std::string name;
    std::vector<std::pair<size_t, types::TxKind>> txs;  // run in order; the last is judged
    std::function<bool(const State&)> effect;
  };
  const types::AccountKey new_key{Alg::MlDsa44, key(kFresh0).public_key};
  const Hash lock = Hash{1};
  const std::vector<Row> rows = {
      {"delayed transfer", {{0, types::Transfer{who(2), 5'000'000}}}, has_pending_due_at_max},
      {"delayed set_safety", {{0, types::SetSafety{types::Safety{}}}}, has_pending_due_at_max},
      {"delayed bond", {{0, types::Bond{200'000'000}}}, has_pending_due_at_max},
      {"delayed delegate", {{0, types::Delegate{who(kVal0), 5'000'000}}}, has_pending_due_at_max},
      {"delayed htlc_lock", {{0, types::HtlcLock{who(2), 5'000'000, lock, kMax}}}, has_pending_due_at_max},
      {"delayed mint", {{0, types::Mint{1, who(2), 11}}}, has_pending_due_at_max},
      {"delayed asset_transfer", {{0, types::AssetTransfer{1, who(2), 5}}}, has_pending_due_at_max},
      {"delayed burn", {{0, types::Burn{1, 5}}}, has_pending_due_at_max},
      {"delayed unfreeze", {{0, types::SetFrozen{1, who(7), false}}}, has_pending_due_at_max},
      {"delayed update_asset",
       {{0, types::UpdateAsset{1, "", true, false, std::nullopt}}},
       has_pending_due_at_max},
      {"hash lock with the last possible timeout",
       {{2, types::HtlcLock{who(3), 1000, lock, kMax}}},
       [](const State& s) {
         for (const Htlc& h : s.content.htlcs.values())
           if (h.timeout_ms == kMax) return true;
         return false;
       }},
      {"recovery scheduled",
       {{3, types::ProposeRecovery{who(0), new_key}}},
       [](const State& s) { return s.content.recoveries.at(who(0)).execute_at_ms == kMax; }},
      {"recovery approved and cancelled by the canceller",
       {{3, types::ProposeRecovery{who(0), new_key}},
        {4, types::ApproveRecovery{who(0), new_key.hash()}},
        {5, types::CancelRecovery{who(0)}}},
       [](const State& s) { return s.content.recovery_cooldowns.at(who(0)).until_ms == kMax; }},
      {"inheritance", {{5, types::ClaimInheritance{who(0)}}}, has_unbonding_at_max},
      {"unbond", {{2, types::Unbond{1}}}, has_unbonding_at_max},
      {"undelegate", {{6, types::Undelegate{who(kVal0), 10}}}, has_unbonding_at_max},
      {"commission raise",
       {{2, types::SetCommission{500}}},
       [](const State& s) {
         const auto& pc = s.content.validators.at(who(2)).pending_commission;
         return pc && pc->second == kMax;
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    State s = prepared().clone();
    Status last;
    EXPECT_NO_THROW({
      for (const auto& [k, kind] : r.txs) last = run(s, k, kind, kMax);
    });
    EXPECT_EQ(message(last), "ok");
    if (last.ok()) {
      EXPECT_TRUE(r.effect(s));
    }
  }
}

TEST(BlockTimeLimit, TheVaultWindowAndContractsAtTheMaximum) {
  // A window started at the maximum, and a contract whose timeout is the
  // maximum: it can be claimed up to the last millisecond and never
  // refunded before it.
  State s = prepared().clone();
  ASSERT_EQ(
      message(run(s, 2, types::HtlcLock{who(3), 1000, crypto::sha256(Hash{}), kMax}, kMax - 2'592'000'000)),
      "ok");
  EXPECT_EQ(message(run(s, 4, types::HtlcRefund{1}, kMax - 1)),
            fmt::format("HTLC 1 cannot be refunded before {} ms", kMax));
  EXPECT_EQ(message(run(s, 4, types::HtlcClaim{1, Hash{}}, kMax - 1)), "ok");
}

}  // namespace
}  // namespace qvl::exectest
