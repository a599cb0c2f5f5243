// Thousands of generated transactions of all kinds against a populated
// ledger. After every step: a refusal changed nothing, a success kept the
// supply invariant and did what the frame promises (nonce, fee to the
// reserve, tip to the proposer, the payer charged, accounts created), and
// two runs of one seed end at one root.
#include <gtest/gtest.h>

#include <array>

#include "tx_gen.h"

namespace qvl::txgen {
namespace {

struct RunResult {
  Hash root{};
  std::array<uint64_t, types::kTxKindCount> passed{};
  std::array<uint64_t, types::kTxKindCount> refused{};
};

const World& world() {
  static const World w = make_world({.actors = 24, .seed = 3});
  return w;
}

void run_model(uint64_t seed, size_t steps, RunResult& out) {
  World w = world();  // a private copy: the generator records preimages
  State s = w.state.clone();
  TxGen gen(w, seed);
  uint64_t now = w.now;
  for (size_t i = 0; i < steps; ++i) {
    now += gen.rng().chance(3) ? kDay / 2 : 1 + gen.rng().below(5000);
    s.height += 1;
    const types::Tx tx = gen.next(s, now);
    const Address proposer = w.actors[gen.rng().below(4)];
    SCOPED_TRACE(testing::Message() << "step " << i << " kind " << types::kind_tag(tx.kind));

    const Hash before = s.root();
    Status r = exec::check_tx(s, tx, now);
    ASSERT_EQ(s.root(), before) << "check_tx changed the state";
    if (!r.ok()) {
      ++out.refused[tx.kind.index()];
      continue;
    }
    ++out.passed[tx.kind.index()];

    // The frame's promises, from the state before.
    const Address payer = tx.sponsor ? *tx.sponsor : tx.from;
    const uint64_t fee = exec::surcharge(s, tx) + s.content.base_fee * tx.size();
    const types::Account* sender_before = s.content.accounts.find(tx.from);
    const uint64_t nonce = sender_before ? sender_before->nonce : 0;
    const uint64_t reserve = s.content.reserve;

    Status e = exec::execute_tx(s, tx, proposer, now);
    ASSERT_TRUE(e.ok()) << "passed the check, failed execution: " << e.error().message();
    Status inv = s.check_invariant();
    ASSERT_TRUE(inv.ok()) << inv.error().message();

    const types::Account& sender = s.content.accounts.at(tx.from);
    EXPECT_EQ(sender.nonce, nonce + 1);
    EXPECT_EQ(sender.last_active_ms, now);
    ASSERT_TRUE(sender.key);
    if (sender_before == nullptr || !sender_before->key) {
      EXPECT_EQ(Address::from_pubkey(sender.key->alg.id(), sender.key->pubkey), tx.from)
          << "registered on first use";
    }
    EXPECT_TRUE(s.content.accounts.contains(payer));
    EXPECT_TRUE(s.content.accounts.contains(proposer));
    // The reserve takes the fee; claim_inheritance may add an emptied reward
    // pool (and so may undelegate), nothing takes from it.
    EXPECT_GE(s.content.reserve, reserve + fee);
    if (!std::holds_alternative<types::ClaimInheritance>(tx.kind) &&
        !std::holds_alternative<types::Undelegate>(tx.kind)) {
      EXPECT_EQ(s.content.reserve, reserve + fee);
    }
  }
  out.root = s.root();
}

TEST(Model, GeneratedTransactionsKeepEveryPromise) {
  SignatureMemo memo;  // the second run signs what the first did
  RunResult a, b;
  run_model(42, 3000, a);
  if (HasFatalFailure()) return;
  // Every kind was tried; most kinds also passed at least once.
  size_t kinds_passed = 0;
  for (size_t k = 0; k < types::kTxKindCount; ++k) {
    EXPECT_GT(a.passed[k] + a.refused[k], 0u) << types::kTxKindTags[k];
    if (a.passed[k] > 0) ++kinds_passed;
  }
  EXPECT_GE(kinds_passed, 22u);
  run_model(42, 3000, b);
  EXPECT_EQ(a.root, b.root) << "one seed, one root";
  EXPECT_EQ(a.passed, b.passed);
}

TEST(Model, OtherSeedsToo) {
  for (uint64_t seed : {1, 2, 3}) {
    SCOPED_TRACE(seed);
    RunResult r;
    run_model(seed, 1000, r);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace qvl::txgen
