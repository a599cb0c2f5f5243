// The state root on 1, 2, 4 and 8 threads: every section, the root, the
// tracked totals and the supply check come out the same whatever the
// executor, for a block's worth of changes to every table (nested tables
// large enough to be split across threads themselves), for a second block
// on top of the first, and for a state read back from its document (every
// key hashed at once).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.h"
#include "smt/thread_pool.h"
#include "state/state.h"
#include "state_gen.h"

namespace qvl {
namespace {

using testgen::addr;

constexpr size_t kAccounts = 5'000;

// Coins moved between accounts, new and emptied accounts, 300 validators
// (one with 1,500 delegations), 2,000 holders of asset 2, names, contracts,
// delayed actions, unbonding entries: each change keeps the supply rules.
// `round` varies which keys change.
void a_block(State& s, uint64_t round) {
  Content& c = s.content;
  for (uint64_t i = 0; i < 2'000; ++i) {
    const uint64_t from = (round * 7919 + i * 104'729) % kAccounts;
    types::Account* a = c.accounts.get_mut(addr(from));
    if (a == nullptr || a->balance < 2) continue;
    a->balance -= 2;
    a->nonce += 1;
    c.accounts.entry_or_default(addr((from + 1) % kAccounts)).balance += 1;
    c.accounts.entry_or_default(addr(kAccounts + round * 10'000 + i)).balance += 1;  // a new account
  }
  for (uint64_t i = 0; i < 300; ++i) {  // accounts emptied and removed
    const Address gone = addr(8 + round * 300 + i);
    if (const types::Account* a = c.accounts.find(gone)) {
      c.accounts.get_mut(addr(0))->balance += a->balance;
      c.accounts.remove(gone);
    }
  }
  for (uint64_t v = 0; v < 300; ++v) {
    ValidatorInfo& info = c.validators.entry_or_default(addr(2'000'000 + round * 1000 + v));
    info.alg = Alg::MlDsa44;
    info.stake += 1000;
    c.reserve -= 1000;
    const size_t delegations = v == 0 ? 1'500 : 3;
    for (uint64_t d = 0; d < delegations; ++d) {
      info.delegators.insert(addr(3'000'000 + d), Delegation{10, 0, round});
      info.delegator_shares += 10;
    }
  }
  Asset* silver = c.assets.get_mut(2);
  for (uint64_t h = 0; h < 2'000; ++h) silver->balances.insert(addr(4'000'000 + round * 10'000 + h), 3);
  silver->supply += 6'000;
  silver->minted += 6'000;
  for (uint64_t n = 0; n < 300; ++n)
    c.names.insert("name-" + std::to_string(round) + "-" + std::to_string(n), addr(n));
  if (auto settled = c.htlcs.remove(3)) c.accounts.get_mut(addr(0))->balance += settled->amount;
  c.last_htlc_id += 1;
  c.htlcs.insert(c.last_htlc_id, Htlc{addr(52), addr(53), 0, testgen::hash_of(round), 1, 1, s.height});
  c.pending.remove(9);
  c.pending.insert(c.next_pending_id++, Pending{addr(1), 5, pending::SetSafety{}});
  for (uint64_t u = 0; u < 300; ++u) {
    c.unbonding.push(Unbonding{addr(60 + u), 1, 1, std::nullopt, 0});
    c.reserve -= 1;
  }
}

struct Roots {
  std::vector<Hash> sections;
  Hash root{};
  u128 accounts = 0, validators = 0, unbonding = 0, delegations = 0, silver = 0;
  std::string invariant;

  bool operator==(const Roots&) const = default;
};

Roots roots_of(const State& s) {
  Roots r;
  r.sections = s.sections();
  r.root = s.root();
  r.accounts = s.content.accounts.tracked_total();
  r.validators = s.content.validators.tracked_total();
  r.unbonding = s.content.unbonding.tracked_total();
  r.delegations = s.content.validators.at(addr(2'001'000)).delegators.tracked_total();
  r.silver = s.content.assets.at(2).balances.tracked_total();
  const Status ok = s.check_invariant();
  r.invariant = ok.ok() ? "ok" : ok.error().message();
  return r;
}

TEST(ParallelState, TheRootDoesNotDependOnTheThreadCount) {
  State base = testgen::make_state(kAccounts);
  (void)base.root();
  State one = base.clone();
  a_block(one, 1);
  State two_blocks = one.clone();
  const Roots first = roots_of(one);
  ASSERT_EQ(first.invariant, "ok");
  a_block(two_blocks, 2);
  const Roots second = roots_of(two_blocks);
  ASSERT_EQ(second.invariant, "ok");
  ASSERT_NE(second.root, first.root);
  const std::string doc = json::to_text(two_blocks);

  for (size_t threads : {1, 2, 4, 8}) {
    SCOPED_TRACE(threads);
    test::ThreadPool pool(threads);
    test::ScopedExecutor on(pool);
    // The block's changes folded into the flushed base, on a clone.
    State s = base.clone();
    a_block(s, 1);
    EXPECT_EQ(roots_of(s), first);
    // A second block on top: trees updated where they hold entries, and
    // keys deleted.
    a_block(s, 2);
    EXPECT_EQ(roots_of(s), second);
    // Every key of every table at once.
    auto read = json::from_text<State>(doc);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(roots_of(*read), second);
  }
}

}  // namespace
}  // namespace qvl
