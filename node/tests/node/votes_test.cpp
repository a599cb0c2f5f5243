#include <gtest/gtest.h>

#include "fixture.h"

namespace qvl::nodetest {
namespace {

// Thresholds are strict, in weights of the active set.
TEST(Tally, TwoThirdsIsStrict) {
  struct Case {
    std::vector<uint64_t> weights;  // of validators 0..3; the first `yes` prevote for the block
    size_t yes;
    bool polka;
  };
  const std::vector<Case> cases = {
      {{21, 9, 0, 0}, 1, true},                                // 63 > 60
      {{20, 10, 0, 0}, 1, false},                              // 60 is not greater than 60
      {{10, 10, 10, 0}, 1, false}, {{10, 10, 1, 9}, 3, true},  // 21 of 30 from three validators
      {{10, 10, 0, 10}, 2, false},                             // 20 of 30
  };
  for (const Case& c : cases) {
    NodeFixture f(4, std::nullopt);
    f.node->state.content.active.clear();
    for (size_t i = 0; i < 4; ++i)
      if (c.weights[i] > 0) f.node->state.content.active.push_back({f.keys[i].address(), c.weights[i]});
    const Hash b = testkit::hash_of(7);
    for (size_t i = 0; i < c.yes; ++i) ASSERT_TRUE(*f.node->add_vote(f.vote(i, VoteType::Prevote, 0, b)));
    const auto polka = f.node->two_thirds_for(0);
    EXPECT_EQ(polka.has_value(), c.polka) << c.weights[0] << "," << c.weights[1] << " yes " << c.yes;
    if (c.polka) {
      EXPECT_EQ(*polka, Value(b));
    }
  }
}

TEST(Tally, NilPolkaAndLeftValidatorWeighsNothing) {
  NodeFixture f(4, std::nullopt);
  for (size_t i = 0; i < 3; ++i)
    ASSERT_TRUE(*f.node->add_vote(f.vote(i, VoteType::Prevote, 0, std::nullopt)));
  ASSERT_EQ(f.node->two_thirds_for(0), std::optional<Value>(Value()));
  // Validator 2 leaves the active set: its stored vote stays but weighs 0.
  auto& active = f.node->state.content.active;
  active.erase(std::remove_if(active.begin(), active.end(),
                              [&](const ActiveValidator& m) { return m.address == f.keys[2].address(); }),
               active.end());
  const auto [counted, per] = f.node->tally(0, VoteType::Prevote);
  EXPECT_EQ(counted, u128{2} * 10'000'000'000ULL);
  EXPECT_EQ(f.node->votes.at({0, VoteType::Prevote}).size(), 3u);
  EXPECT_FALSE(f.node->two_thirds_for(0).has_value());  // 2 of 3 remaining is not more than 2/3
}

TEST(AddVote, Refusals) {
  NodeFixture f(4, std::nullopt);
  const Hash b = testkit::hash_of(1);

  KeyPair outsider = key_of(99);
  Vote v = signed_vote(f.st(), outsider, VoteType::Prevote, f.h1(), 0, b);
  auto r = f.node->add_vote(v);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), refuse("vote from a validator outside the active set"));

  Vote forged = f.vote(1, VoteType::Prevote, 0, b);
  forged.sig[5] ^= 1;
  r = f.node->add_vote(forged);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), bad_signature("bad vote signature"));
  EXPECT_TRUE(r.error().bad_signature);
}

TEST(AddVote, FarAheadRoundsAreBoundedPerValidator) {
  NodeFixture f(4, std::nullopt);
  const Hash b = testkit::hash_of(1);
  struct Step {
    uint32_t round;
    VoteType type;
    bool taken;
  };
  // Round 0: rounds 0 and 1 are near; 5 and 9 take the two far places; 12
  // is refused while 5 and 9 still take more votes.
  const std::vector<Step> steps = {{0, VoteType::Prevote, true},   {1, VoteType::Prevote, true},
                                   {5, VoteType::Prevote, true},   {9, VoteType::Prevote, true},
                                   {12, VoteType::Prevote, false}, {5, VoteType::Precommit, true},
                                   {9, VoteType::Precommit, true}, {12, VoteType::Precommit, false}};
  for (const Step& s : steps) {
    auto r = f.node->add_vote(f.vote(2, s.type, s.round, b));
    EXPECT_EQ(r.ok(), s.taken) << "round " << s.round;
    if (!r.ok()) {
      EXPECT_EQ(r.error().text, "vote for a round too far ahead");
    }
  }
  // Another validator has its own two places.
  EXPECT_TRUE(f.node->add_vote(f.vote(3, VoteType::Prevote, 12, b)).ok());
}

// A repeated vote is answered from the store without a signature check:
// a copy with a broken signature is still "already known".
TEST(AddVote, DuplicateCostsNoSignatureCheck) {
  NodeFixture f(4, std::nullopt);
  const Hash b = testkit::hash_of(1);
  Vote v = f.vote(1, VoteType::Prevote, 0, b);
  ASSERT_TRUE(*f.node->add_vote(v));
  v.sig[0] ^= 1;
  auto again = f.node->add_vote(v);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
}

TEST(AddVote, EquivocationBecomesEvidenceAndFirstVoteStays) {
  NodeFixture f(4, std::nullopt);
  const Hash a = testkit::hash_of(0xa);
  const Vote first = f.vote(1, VoteType::Prevote, 0, a);
  const Vote second = f.vote(1, VoteType::Prevote, 0, std::nullopt);
  ASSERT_TRUE(*f.node->add_vote(first));
  auto r = f.node->add_vote(second);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_EQ(f.node->votes.at({0, VoteType::Prevote}).at(f.keys[1].address()), first);
  ASSERT_EQ(f.pools.ev.size(), 1u);
  EXPECT_EQ(f.pools.ev.begin()->second.vote_a, first);
  EXPECT_EQ(f.pools.ev.begin()->second.vote_b, second);
  EXPECT_EQ(f.wire.of<EvidenceMsg>().size(), 1u);
  EXPECT_TRUE(f.logged("equivocation detected from " + f.keys[1].address().to_hex()));
  // Evidence the pool already holds is not sent again.
  ASSERT_FALSE(*f.node->add_vote(f.vote(1, VoteType::Prevote, 0, testkit::hash_of(0xb))));
  EXPECT_EQ(f.wire.of<EvidenceMsg>().size(), 1u);
}

// An equivocator that sends one copy of its prevote (nil) to this node and
// another (the block) to the rest must not hide from this node the polka
// the others saw and locked on: its copy for a held block counts toward
// the polka beside the first one, which stays for every other count. A
// locked validator's re-proposal citing that polka is then prevoted here.
// A copy for a block this node does not hold is not kept.
TEST(AddVote, AnEquivocatorCannotHideAPolkaFromOneNode) {
  struct Case {
    const char* what;
    bool second_copy;       // the equivocator's block copy arrives too
    bool second_copy_held;  // ... and is for the held block
    bool prevotes_block;
  };
  const std::vector<Case> cases = {
      {"first copy only", false, false, false},
      {"second copy for the held block", true, true, true},
      {"second copy for a block not held", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NodeFixture f(4, 0);
    f.node->started = true;
    f.node->round = 3;
    const Block b = f.block_for(1);
    const Hash H = b.header.hash();
    ASSERT_TRUE(f.node->accept_proposal(signed_proposal(f.st(), f.keys[f.leader_index(1)], 1, -1, b)).ok());
    ASSERT_TRUE(f.node->accept_proposal(signed_proposal(f.st(), f.keys[f.leader_index(3)], 3, 1, b)).ok());
    ASSERT_TRUE(*f.node->add_vote(f.vote(3, VoteType::Prevote, 1, std::nullopt)));
    for (size_t i : {1, 2}) ASSERT_TRUE(*f.node->add_vote(f.vote(i, VoteType::Prevote, 1, H)));
    if (c.second_copy) {
      Vote copy = f.vote(3, VoteType::Prevote, 1, c.second_copy_held ? H : testkit::hash_of(0xc));
      ASSERT_FALSE(*f.node->add_vote(copy));
      EXPECT_EQ(f.pools.ev.size(), 1u);
      if (c.second_copy_held) {
        // Kept now: a repeat costs no signature check.
        copy.sig[0] ^= 1;
        auto again = f.node->add_vote(copy);
        ASSERT_TRUE(again.ok());
        EXPECT_FALSE(*again);
      }
    }
    // The first vote stays for the tallies.
    EXPECT_EQ(f.node->votes.at({1, VoteType::Prevote}).at(f.keys[3].address()).block_hash, std::nullopt);
    EXPECT_EQ(f.node->tally(1, VoteType::Prevote).second.at(Value(H)), u128{2} * 10'000'000'000ULL);
    EXPECT_EQ(f.node->two_thirds_for(1).has_value(), c.prevotes_block);

    f.wire.sent.clear();
    f.node->process_rules();
    std::vector<Vote> mine;
    for (const VoteMsg& m : f.wire.of<VoteMsg>())
      if (m.vote.validator == f.keys[0].address()) mine.push_back(m.vote);
    if (c.prevotes_block) {
      ASSERT_EQ(mine.size(), 1u);
      EXPECT_EQ(mine[0].block_hash, Value(H));
      // Once locked on it, this node's own proof of lock carries that copy
      // too, or its peers would be where it was.
      f.node->valid = std::make_pair(1u, b);
      f.wire.sent.clear();
      f.node->send_proof_of_lock();
      size_t from_equivocator = 0;
      for (const VoteMsg& m : f.wire.of<VoteMsg>())
        from_equivocator += m.vote.validator == f.keys[3].address() && m.vote.block_hash == Value(H);
      EXPECT_EQ(from_equivocator, 1u);
    } else {
      EXPECT_TRUE(mine.empty());
      EXPECT_EQ(f.node->step, Step::Propose) << "no polka seen: the propose timeout decides";
    }
  }
}

}  // namespace
}  // namespace qvl::nodetest
