#include <gtest/gtest.h>

#include <cerrno>

#include "fixture.h"
#include "store/fault_fs.h"

namespace qvl::nodetest {
namespace {

TEST(Finalize, StoresPublishesAndSchedulesTheNextHeight) {
  NodeFixture f(4, std::nullopt);
  f.attach_store(store::posix_fs(), 2);
  const Block b1 = f.decide();
  ASSERT_EQ(f.node->state.height, 1u);
  auto loaded = f.node->store->load(1);
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ((*loaded)->block, b1);
  ASSERT_EQ(f.wire.hellos.size(), 1u);
  EXPECT_EQ(f.wire.hellos[0].height, 1u);
  EXPECT_EQ(f.node->view->read().state->height, 1u);
  EXPECT_EQ(f.node->view->read().height, 1u);
  ASSERT_FALSE(f.env.scheduled.empty());
  EXPECT_TRUE(std::holds_alternative<StartEvent>(f.env.scheduled.back().first));
  EXPECT_EQ(std::get<StartEvent>(f.env.scheduled.back().first).height, 2u);
  EXPECT_TRUE(f.logged("block 1 final: 0 txs, 3 signatures, hash " + short_hex(b1.header.hash())));
  EXPECT_TRUE(f.node->store->snapshot_heights().empty());
  f.decide();
  EXPECT_EQ(f.node->store->snapshot_heights(), std::vector<uint64_t>{2});
}

TEST(Finalize, AFaultOfTheFinalBlockHalts) {
  NodeFixture f(4, std::nullopt);
  Block b = f.block_for(0);
  b.header.proof = kFaultProof;
  f.node->finalize(b, Commit{1, 0, b.header.hash(), {}});
  ASSERT_TRUE(f.node->halted);
  EXPECT_EQ(
      *f.node->halted,
      "final block 1 (+2/3 committed) panicked when applied on this node: a divergence from the network");
  EXPECT_EQ(f.node->state.height, 0u);
}

TEST(Finalize, AnExecutionErrorLeavesEverythingInPlace) {
  NodeFixture f(4, std::nullopt);
  f.node->start_round(2);
  Block b = f.block_for(0);
  b.header.proof = kBadProof;
  f.node->finalize(b, Commit{1, 0, b.header.hash(), {}});
  EXPECT_FALSE(f.node->halted);
  EXPECT_EQ(f.node->state.height, 0u);
  EXPECT_EQ(f.node->round, 2u);
  EXPECT_TRUE(f.wire.hellos.empty());
  EXPECT_TRUE(f.logged("failed to apply final block 1: planted invalid block"));
}

// A final block that could not be written must not be built upon: the node
// halts at its height instead of advancing in memory.
TEST(Finalize, AFailedBlockWriteHaltsWithoutAdvancing) {
  NodeFixture f(4, std::nullopt);
  auto fs = std::make_shared<store::FaultFs>(f.dir.path("."));
  f.attach_store(fs);
  fs->fail_any(1, EIO);
  f.decide();
  ASSERT_TRUE(f.node->halted);
  EXPECT_NE(f.node->halted->find("final block 1 could not be stored"), std::string::npos);
  EXPECT_EQ(f.node->state.height, 0u);
  EXPECT_TRUE(f.wire.hellos.empty());
  bool logged = false;
  for (const Logged& l : f.logs)
    logged = logged || (l.level == LogLevel::error && l.line.rfind("failed to store block 1: ", 0) == 0);
  EXPECT_TRUE(logged);
}

TEST(Finalize, ExtraPrecommitsOfThePreviousHeightMoveToTheLatePool) {
  NodeFixture f(4, std::nullopt);
  f.decide({0, 1, 2, 3});  // our certificate of block 1 has all four
  ASSERT_EQ(f.node->last_commit->sigs.size(), 4u);
  // Block 2 carries only three of them as its last commit; our own
  // certificate keeps the fourth.
  const Commit four = *f.node->last_commit;
  Commit three = four;
  three.sigs.pop_back();
  const Address left_out = four.sigs.back().validator;
  f.node->last_commit = three;
  const Block b2 = f.block_for(0);
  f.node->last_commit = four;
  const Hash B2 = b2.header.hash();
  ASSERT_TRUE(f.node->accept_proposal(signed_proposal(f.st(), f.keys[f.leader_index(0)], 0, -1, b2)).ok());
  for (size_t i : {1, 2, 3}) ASSERT_TRUE(*f.node->add_vote(f.vote(i, VoteType::Precommit, 0, B2)));
  f.env.now = std::max(f.env.now, b2.header.timestamp_ms);
  f.node->process_rules();
  ASSERT_EQ(f.node->state.height, 2u);
  ASSERT_EQ(f.node->late_pool.count(1), 1u);
  ASSERT_EQ(f.node->late_pool.at(1).sigs.size(), 1u);
  EXPECT_EQ(f.node->late_pool.at(1).sigs[0].validator, left_out);
}

TEST(Finalize, BufferedMessagesOfTheNextHeightAreReplayed) {
  NodeFixture f(4, std::nullopt);
  const Hash x = testkit::hash_of(3);
  // A prevote for height 2 and one for height 3 while deciding height 1:
  // only height 2 (h + 2 with h = 0) is buffered.
  Vote v2 = signed_vote(f.st(), f.keys[1], VoteType::Prevote, 2, 0, x);
  Vote v3 = signed_vote(f.st(), f.keys[1], VoteType::Prevote, 3, 0, x);
  f.node->on_msg(7, VoteMsg{v2});
  f.node->on_msg(7, VoteMsg{v3});
  ASSERT_EQ(f.node->future_msgs.size(), 1u);
  f.decide();
  EXPECT_TRUE(f.node->future_msgs.empty());
  ASSERT_EQ(f.node->votes.count({0, VoteType::Prevote}), 1u);
  EXPECT_EQ(f.node->votes.at({0, VoteType::Prevote}).at(f.keys[1].address()), v2);
  EXPECT_TRUE(f.node->started) << "a new vote of the height starts round 0";
}

}  // namespace
}  // namespace qvl::nodetest
