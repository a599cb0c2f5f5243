#include <gtest/gtest.h>

#include "fixture.h"

namespace qvl::nodetest {
namespace {

std::vector<TimeoutEvent> timeouts(const TestEnv& env) {
  std::vector<TimeoutEvent> out;
  for (const auto& [ev, delay] : env.scheduled)
    if (const auto* t = std::get_if<TimeoutEvent>(&ev)) out.push_back(*t);
  return out;
}

uint64_t delay_of(const TestEnv& env, const TimeoutEvent& want) {
  for (const auto& [ev, delay] : env.scheduled)
    if (const auto* t = std::get_if<TimeoutEvent>(&ev); t && *t == want) return delay;
  return UINT64_MAX;
}

TEST(Timeouts, DelaysGrowHalfASecondPerRoundUpToRound100) {
  struct Case {
    uint32_t round;
    uint64_t propose, vote;
  };
  for (const Case& c : std::vector<Case>{{0, 3000, 1000},
                                         {3, 4500, 2500},
                                         {7, 6500, 4500},
                                         {100, 53000, 51000},
                                         {5000, 53000, 51000},
                                         {UINT32_MAX, 53000, 51000}}) {
    EXPECT_EQ(propose_timeout_ms(c.round), c.propose) << c.round;
    EXPECT_EQ(vote_timeout_ms(c.round), c.vote) << c.round;
  }
  NodeFixture f(4, std::nullopt);
  f.node->start_round(7);
  EXPECT_EQ(delay_of(f.env, {1, 7, Step::Propose}), 6500u);
}

// Four validators of weight 1: three precommits for B in round 2, with B's
// proposal stored for round 0, commit at once, even before the height
// started; the certificate lists the signers by address.
TEST(Rules, CommitFromAnyRoundBeforeTheStart) {
  NodeFixture f(4, std::nullopt);
  const Proposal p = f.proposal_for(0);
  ASSERT_TRUE(f.node->accept_proposal(p).ok());
  const Hash B = p.block.header.hash();
  for (size_t i : {3, 1, 2}) ASSERT_TRUE(*f.node->add_vote(f.vote(i, VoteType::Precommit, 2, B)));
  ASSERT_FALSE(f.node->started);
  f.node->process_rules();
  EXPECT_EQ(f.node->state.height, 1u);
  ASSERT_TRUE(f.node->last_commit);
  const Commit& c = *f.node->last_commit;
  EXPECT_EQ(c.round, 2u);
  ASSERT_EQ(c.sigs.size(), 3u);
  EXPECT_TRUE(c.sigs[0].validator.bytes < c.sigs[1].validator.bytes);
  EXPECT_TRUE(c.sigs[1].validator.bytes < c.sigs[2].validator.bytes);
  EXPECT_TRUE(f.node->proposals.empty());
  EXPECT_TRUE(f.node->votes.empty());
}

TEST(Rules, NilPolkaNeedsMoreThanTwoThirds) {
  for (size_t nil_votes : {2, 3}) {
    NodeFixture f(4, 0);
    f.node->start_round(0);
    f.node->step = Step::Prevote;
    for (size_t i = 1; i <= nil_votes; ++i)
      ASSERT_TRUE(*f.node->add_vote(f.vote(i, VoteType::Prevote, 0, std::nullopt)));
    f.node->process_rules();
    EXPECT_EQ(f.node->step, nil_votes == 3 ? Step::Precommit : Step::Prevote) << nil_votes;
    const auto own = f.node->own_votes;
    if (nil_votes == 3) {
      ASSERT_EQ(own.size(), 1u);
      EXPECT_EQ(own[0].vtype, VoteType::Precommit);
      EXPECT_FALSE(own[0].block_hash);
    }
  }
}

TEST(Rules, RoundSkipOnMoreThanAThirdInALaterRound) {
  for (size_t voters : {1, 2}) {
    NodeFixture f(4, std::nullopt);
    f.node->start_round(1);
    for (size_t i = 0; i < voters; ++i)
      ASSERT_TRUE(
          *f.node->add_vote(f.vote(i + 1, i ? VoteType::Precommit : VoteType::Prevote, 5, std::nullopt)));
    f.node->process_rules();
    EXPECT_EQ(f.node->round, voters == 2 ? 5u : 1u) << voters;
  }
}

TEST(Rules, ProposalPrevoteLockAndPrecommitInOneEvent) {
  NodeFixture f(4, 0);
  f.node->start_round(0);
  const Proposal p = f.proposal_for(0);
  const Hash B = p.block.header.hash();
  if (f.leader_index(0) != 0) {
    ASSERT_TRUE(f.node->accept_proposal(p).ok());
  }
  for (size_t i = 1; i < 4; ++i)
    ASSERT_TRUE(
        *f.node->add_vote(f.vote(i, VoteType::Prevote, 0, f.node->proposals.at(0).block.header.hash())));
  f.node->process_rules();
  const Hash H = f.node->proposals.at(0).block.header.hash();
  (void)B;
  EXPECT_EQ(f.node->step, Step::Precommit);
  ASSERT_TRUE(f.node->locked);
  EXPECT_EQ(f.node->locked->first, 0u);
  EXPECT_EQ(f.node->locked->second.header.hash(), H);
  ASSERT_TRUE(f.node->valid);
  ASSERT_EQ(f.node->own_votes.size(), 2u);
  EXPECT_EQ(f.node->own_votes[0].block_hash, Value(H));
  EXPECT_EQ(f.node->own_votes[1].vtype, VoteType::Precommit);
  // The lock is on disk for a restart.
  ASSERT_TRUE(f.node->guard->lock_at(1));
  // The prevote timeout is armed once however often the rules run.
  f.node->process_rules();
  size_t armed = 0;
  for (const TimeoutEvent& t : timeouts(f.env)) armed += t.step == Step::Prevote;
  EXPECT_EQ(armed, 1u);
}

TEST(Rules, PrevoteDecisions) {
  // A block dated more than 10 s ahead of the local clock gets nil.
  {
    NodeFixture f(4, 1);
    f.node->start_round(0);
    ASSERT_NE(f.leader_index(0), 1u) << "the fixture's node must not lead round 0";
    Block far = *f.ledger.build_block(f.st(), f.keys[f.leader_index(0)].address(),
                                      f.env.now + kMaxAheadMs + 1, {}, std::nullopt, {}, {});
    ASSERT_TRUE(f.node->accept_proposal(signed_proposal(f.st(), f.keys[f.leader_index(0)], 0, -1, far)).ok());
    f.node->process_rules();
    ASSERT_EQ(f.node->own_votes.size(), 1u);
    EXPECT_FALSE(f.node->own_votes[0].block_hash);
  }
  // Locked on A in round 1; in round 3 B is proposed citing round 2. In
  // place of the polka's prevotes, precommits for B in the cited round by
  // more than a third of the weight prove it (one honest signer saw it);
  // one of four does not.
  struct Case {
    int64_t pol;
    bool polka_seen;
    std::optional<bool> prevote_b;  // nullopt: nothing cast
    size_t precommits = 0;          // of validators 1, 2, ... for B in the cited round
  };
  for (const Case& c : std::vector<Case>{{2, true, true},
                                         {0, true, false},
                                         {2, false, std::nullopt},
                                         {2, false, true, 2},
                                         {2, false, std::nullopt, 1},
                                         {0, false, false, 2}}) {
    NodeFixture f(4, 0);
    Block a = f.block_for(0, 1);
    f.node->locked = std::make_pair(1u, a);
    Block b = f.block_for(0, 2);
    const Hash B = b.header.hash();
    f.node->start_round(3);
    const size_t leader3 = f.leader_index(3);
    for (size_t i = 1; c.polka_seen && i < 4; ++i) {
      ASSERT_TRUE(*f.node->add_vote(f.vote(i, VoteType::Prevote, static_cast<uint32_t>(c.pol), B)));
    }
    for (size_t i = 1; i <= c.precommits; ++i)
      ASSERT_TRUE(*f.node->add_vote(f.vote(i, VoteType::Precommit, static_cast<uint32_t>(c.pol), B)));
    f.node->proposals.erase(3);  // whatever the node proposed itself
    f.node->own_votes.clear();
    ASSERT_TRUE(f.node->accept_proposal(signed_proposal(f.st(), f.keys[leader3], 3, c.pol, b)).ok());
    f.node->step = Step::Propose;
    f.node->process_rules();
    std::optional<Vote> pv;
    for (const Vote& v : f.node->own_votes)
      if (v.vtype == VoteType::Prevote && v.round == 3) pv = v;
    if (!c.prevote_b) {
      EXPECT_FALSE(pv) << "pol " << c.pol << " precommits " << c.precommits;
    } else {
      ASSERT_TRUE(pv) << "pol " << c.pol << " precommits " << c.precommits;
      EXPECT_EQ(pv->block_hash == Value(B), *c.prevote_b)
          << "pol " << c.pol << " precommits " << c.precommits;
    }
  }
}

// A polka seen while already in precommit updates the valid value and the
// lock record, but casts nothing and keeps the lock.
TEST(Rules, PolkaSeenInPrecommit) {
  NodeFixture f(4, 0);
  f.node->start_round(0);
  f.node->proposals.erase(0);
  const Proposal p = f.proposal_for(0);
  ASSERT_TRUE(f.node->accept_proposal(p).ok());
  f.node->step = Step::Precommit;
  const Hash H = p.block.header.hash();
  for (size_t i = 1; i < 4; ++i) ASSERT_TRUE(*f.node->add_vote(f.vote(i, VoteType::Prevote, 0, H)));
  const size_t before = f.node->own_votes.size();
  f.node->process_rules();
  EXPECT_FALSE(f.node->locked);
  ASSERT_TRUE(f.node->valid);
  EXPECT_EQ(f.node->own_votes.size(), before);
  ASSERT_TRUE(f.node->guard->lock_at(1));
}

}  // namespace
}  // namespace qvl::nodetest
