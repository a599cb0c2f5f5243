// A byzantine proposer: blocks no honest proposer builds are refused or
// applied, never a fault, and a refusal changes nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block_fixture.h"
#include "exec/apply_block.h"

namespace qvl {
namespace {

using blocktest::Chain;
using blocktest::message;

TEST(Byzantine, ABlockDatedAtTheEndOfTimeIsTheChainsLast) {
  Chain c{txgen::Options{.actors = 24, .seed = 5, .setup = true}};
  ASSERT_EQ(message(c.advance()), "ok");
  // Transactions whose times are computed from the block time: a delayed
  // action, a contract, an unbonding.
  std::vector<types::Tx> txs = {c.tx(12, types::Transfer{c.w.actors[3], 9'000'000}),
                                c.tx(4, types::Unbond{1000}), c.tx(5, types::Heartbeat{})};
  types::Block b;
  EXPECT_NO_THROW({
    auto built = c.try_build(txs, {}, {}, UINT64_MAX - c.now);
    ASSERT_TRUE(built.ok()) << message(built);
    b = *built;
  });
  EXPECT_EQ(b.header.timestamp_ms, UINT64_MAX);
  EXPECT_NO_THROW(EXPECT_EQ(message(c.apply(b)), "ok"));
  EXPECT_EQ(message(c.state.check_invariant()), "ok");
  // Nothing can follow it.
  EXPECT_NO_THROW({
    auto next = c.try_build({}, {}, {}, 0);
    ASSERT_TRUE(next.ok()) << message(next);
    EXPECT_EQ(message(c.apply(*next)), "timestamp not after parent");
  });
}

TEST(Byzantine, EvidenceAgainstItself) {
  Chain c;
  ASSERT_EQ(message(c.advance()), "ok");
  const Address me = c.proposer();
  const types::Block b = c.build({}, {c.equivocation(me, c.state.height)});
  ASSERT_EQ(b.evidence.size(), 1u);
  ASSERT_EQ(message(c.apply(b)), "ok");
  EXPECT_TRUE(c.state.content.validators.at(me).jailed);
  EXPECT_GT(c.state.content.validators.at(me).slashed, 0u);
}

// Each transaction passes check_tx alone on the parent's state; together
// the second fails. Block building keeps the first; a block carrying both
// is refused with the second's refusal.
TEST(Byzantine, TransactionsThatPassAloneButNotTogether) {
  Chain c{txgen::Options{.actors = 24, .seed = 5, .setup = true}};
  ASSERT_EQ(message(c.advance()), "ok");
  const uint64_t bal = c.state.content.accounts.at(c.w.actors[6]).balance;
  const Address to = c.w.actors[7];
  // Sponsored by actor 6 with a tip of three quarters of its balance.
  auto tipped = [&](size_t k) {
    types::Tx tx =
        types::Tx::make(c.state.chain_id, c.w.actors[k], c.state.content.accounts.at(c.w.actors[k]).nonce,
                        types::Heartbeat{}, c.state.content.base_fee, Alg::MlDsa44);
    tx.tip = bal / 4 * 3;
    return txgen::sign_as(c.w, c.state, tx, k, size_t{6});
  };
  struct Case {
    const char* name;
    std::vector<types::Tx> pair;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"one nonce twice",
       {c.tx(6, types::Heartbeat{}), c.tx(6, types::Transfer{to, 5})},
       "bad nonce: expected "},
      {"one sponsor's balance twice", {tipped(8), tipped(9)}, "insufficient"},
      {"one name twice",
       {c.tx(20, types::RegisterName{"twice"}), c.tx(21, types::RegisterName{"twice"})},
       "name"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (const types::Tx& tx : k.pair) {
      State s = c.state.clone();
      EXPECT_EQ(message(exec::check_tx(s, tx, c.now + 1000)), "ok");
    }
    const types::Block built = c.build(k.pair);
    EXPECT_EQ(built.txs.size(), 1u);
    types::Block both = built;
    both.txs = k.pair;
    Chain::seal(both);
    std::string got;
    EXPECT_NO_THROW(got = message(c.apply(both)));
    EXPECT_NE(got, "ok");
    EXPECT_NE(got.find(k.want), std::string::npos) << got;
  }
}

TEST(Byzantine, AWrongStateRootOrNextSet) {
  Chain c;
  ASSERT_EQ(message(c.advance()), "ok");
  types::Block b = c.build({c.tx(4, types::Heartbeat{})});
  b.header.state_root = Hash{};
  EXPECT_EQ(message(c.apply(b)), "state root mismatch");
  b = c.build();
  b.header.next_validators_hash = b.header.validators_hash;
  b.header.next_validators_hash[3] ^= 1;
  EXPECT_EQ(message(c.apply(b)), "bad next validators hash");
  EXPECT_EQ(c.state.height, 1u);
}

// When the begin of the block fails and nothing can be dropped, building
// fails instead of producing a block every node refuses.
TEST(Byzantine, BuildingReturnsABeginFailureItCannotDrop) {
  Chain c;
  ASSERT_EQ(message(c.advance()), "ok");
  c.last_commit->sigs.pop_back();
  c.last_commit->sigs.pop_back();  // half the weight: not a commit
  EXPECT_EQ(message(c.try_build()), "commit lacks +2/3 of voting weight");
}

}  // namespace
}  // namespace qvl
