#include <gtest/gtest.h>

#include <functional>

#include "fixture.h"

namespace qvl::nodetest {
namespace {

// Each case spoils one thing of a valid proposal for round 0 and expects
// the refusal's text; the node is in round 0 with nothing stored.
TEST(AcceptProposal, RefusalsWithTheirTexts) {
  struct Case {
    std::string name;
    std::function<void(NodeFixture&, Proposal&)> spoil;
    std::string text;
    bool bad_sig = false;
  };
  auto resign = [](NodeFixture& f, Proposal& p) {
    p = signed_proposal(f.st(), f.keys[f.leader_index(p.round)], p.round, p.pol_round, p.block);
  };
  auto with_tx = [](NodeFixture& f, Proposal& p, std::function<void(Tx&)> edit) {
    Tx tx = Tx::make(f.st().chain_id, f.keys[1].address(), 0, types::Transfer{f.keys[2].address(), 1}, 1,
                     Alg::MlDsa44);
    tx.sig = Bytes(2420, 1);
    edit(tx);
    p.block.txs.push_back(tx);
  };
  const std::vector<Case> cases = {
      {"two rounds ahead", [&](NodeFixture& f, Proposal& p) { p = f.proposal_for(2); },
       "proposal for a round too far ahead"},
      {"height mismatch", [&](NodeFixture&, Proposal& p) { p.height += 1; }, "height mismatch"},
      {"tx signature length",
       [&](NodeFixture& f, Proposal& p) { with_tx(f, p, [](Tx& t) { t.sig.pop_back(); }); },
       "transaction signature has the wrong length"},
      {"tx public key length",
       [&](NodeFixture& f, Proposal& p) { with_tx(f, p, [](Tx& t) { t.pubkey = Bytes(100, 2); }); },
       "transaction public key has the wrong length"},
      {"sponsor sig without sponsor",
       [&](NodeFixture& f, Proposal& p) { with_tx(f, p, [](Tx& t) { t.sponsor_sig = Bytes(2420, 3); }); },
       "sponsor signature without a sponsor"},
      {"sponsor sig length of an unknown sponsor",
       [&](NodeFixture& f, Proposal& p) {
         with_tx(f, p, [](Tx& t) {
           t.sponsor = testkit::addr(1, 0x55);
           t.sponsor_sig = Bytes(100, 3);
         });
       },
       "sponsor signature has the wrong length"},
      {"evidence of an unknown validator",
       [&](NodeFixture&, Proposal& p) {
         types::Evidence e;
         e.vote_a.validator = testkit::addr(1, 0x66);
         p.block.evidence.push_back(e);
       },
       "evidence names an unknown validator"},
      {"evidence signature length",
       [&](NodeFixture& f, Proposal& p) {
         types::Evidence e;
         e.vote_a.validator = f.keys[1].address();
         e.vote_a.sig = Bytes(2420, 1);
         e.vote_b.validator = f.keys[1].address();
         e.vote_b.sig = Bytes(10, 1);
         p.block.evidence.push_back(e);
       },
       "evidence signature has the wrong length"},
      {"commit of an unknown validator",
       [&](NodeFixture&, Proposal& p) {
         p.block.last_commit = Commit{0, 0, {}, {{testkit::addr(1, 9), Bytes(2420, 0)}}};
       },
       "commit names an unknown validator"},
      {"late commit signature length",
       [&](NodeFixture& f, Proposal& p) {
         p.block.late_commits.push_back(Commit{0, 0, {}, {{f.keys[0].address(), Bytes(3, 0)}}});
       },
       "commit signature has the wrong length"},
      {"repeated transaction",
       [&](NodeFixture& f, Proposal& p) {
         with_tx(f, p, [](Tx&) {});
         p.block.txs.push_back(p.block.txs.back());
         p.block.txs.back().sig = Bytes(2420, 9);  // another signature, the same id
       },
       "block repeats a transaction or evidence item"},
      // The block is hashed for the repeat check only once its leader's
      // signature holds, so a copy with both faults is the bad signature
      // (its sender is disconnected) and costs no hashing.
      {"repeated transaction, not signed by the leader",
       [&](NodeFixture& f, Proposal& p) {
         with_tx(f, p, [](Tx&) {});
         p.block.txs.push_back(p.block.txs.back());
         p = signed_proposal(f.st(), f.keys[(f.leader_index(0) + 1) % 4], 0, -1, p.block);
       },
       "proposal not signed by the round leader", true},
      {"pol round equal to round", [&](NodeFixture&, Proposal& p) { p.pol_round = 0; },
       "proof-of-lock round out of range"},
      {"pol round below -1", [&](NodeFixture&, Proposal& p) { p.pol_round = -2; },
       "proof-of-lock round out of range"},
      {"proposer not the leader",
       [&](NodeFixture& f, Proposal& p) {
         p.block.header.proposer = f.keys[(f.leader_index(0) + 1) % 4].address();
         resign(f, p);
       },
       "block names a proposer other than the round leader"},
      {"signed by another validator",
       [&](NodeFixture& f, Proposal& p) {
         p = signed_proposal(f.st(), f.keys[(f.leader_index(0) + 1) % 4], 0, -1, p.block);
       },
       "proposal not signed by the round leader", true},
  };
  for (const Case& c : cases) {
    NodeFixture f(4, std::nullopt);
    Proposal p = f.proposal_for(0);
    c.spoil(f, p);
    auto r = f.node->accept_proposal(p);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text, c.text) << c.name;
    EXPECT_EQ(r.error().bad_signature, c.bad_sig) << c.name;
    EXPECT_TRUE(f.node->proposals.empty()) << c.name;
    EXPECT_EQ(f.ledger.applied, 0u) << c.name << ": no block check before the cheap checks pass";
  }
}

TEST(AcceptProposal, RoundWindowAndReproposals) {
  NodeFixture f(4, std::nullopt);
  EXPECT_TRUE(f.node->accept_proposal(f.proposal_for(1)).ok());
  // A re-proposal of round 0's polka block in round 1 keeps its builder as
  // proposer, whoever leads round 1.
  NodeFixture g(4, std::nullopt);
  Block b0 = g.block_for(0);
  ASSERT_NE(g.leader_index(0), g.leader_index(1)) << "the fixture needs two leaders";
  Proposal re = signed_proposal(g.st(), g.keys[g.leader_index(1)], 1, 0, b0);
  EXPECT_TRUE(g.node->accept_proposal(re).ok());
  // At the largest round every round is inside the window.
  NodeFixture m(4, std::nullopt);
  m.node->round = std::numeric_limits<uint32_t>::max();
  auto r = m.node->accept_proposal(m.proposal_for(std::numeric_limits<uint32_t>::max()));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
}

TEST(AcceptProposal, SecondCopiesAndTheReplacementBudget) {
  NodeFixture f(4, std::nullopt);
  const Proposal p = f.proposal_for(0);
  ASSERT_TRUE(f.node->accept_proposal(p).ok());
  auto again = f.node->accept_proposal(p);
  EXPECT_EQ(again.error().text, "duplicate proposal");
  EXPECT_EQ(f.ledger.applied, 0u) << "an identical copy is settled without a block check";

  // A copy with another body under the same header: the stored block is
  // valid, so the copy is refused.
  Proposal other = p;
  other.block.late_commits.push_back(Commit{});
  EXPECT_EQ(f.node->accept_proposal(other).error().text, "duplicate proposal");
  EXPECT_EQ(f.node->replacements[0], 1u);

  // The stored copy is invalid (tampered in transit) and the new one valid:
  // it replaces it with a warning.
  NodeFixture g(4, std::nullopt);
  const Proposal good = g.proposal_for(0);
  Proposal tampered = good;
  tampered.block.late_commits.push_back(Commit{});  // body roots no longer match
  ASSERT_TRUE(g.node->accept_proposal(tampered).ok());
  ASSERT_TRUE(g.node->accept_proposal(good).ok());
  EXPECT_EQ(g.node->proposals.at(0), good);
  EXPECT_TRUE(
      g.logged("replacing a tampered copy of the round 0 proposal " + short_hex(good.block.header.hash())));

  // Both copies invalid: refused; the fifth attempt hits the budget.
  NodeFixture k(4, std::nullopt);
  Proposal t1 = k.proposal_for(0);
  t1.block.late_commits.push_back(Commit{});
  ASSERT_TRUE(k.node->accept_proposal(t1).ok());
  for (uint32_t i = 0; i < 4; ++i) {
    Proposal ti = t1;
    ti.block.late_commits.push_back(Commit{i + 1, 0, {}, {}});
    EXPECT_EQ(k.node->accept_proposal(ti).error().text, "the other copy of this proposal is invalid too");
  }
  Proposal t5 = t1;
  t5.block.late_commits.push_back(Commit{9, 0, {}, {}});
  EXPECT_EQ(k.node->accept_proposal(t5).error().text, "duplicate proposal (replacement budget used)");
}

TEST(IsValid, MemoByBodyKeyAndDuplicates) {
  NodeFixture f(4, std::nullopt);
  const Block b = f.block_for(0);
  EXPECT_TRUE(f.node->is_valid(b));
  EXPECT_TRUE(f.node->is_valid(b));
  EXPECT_EQ(f.ledger.applied, 1u) << "the same body is applied once";

  Block other = b;
  other.late_commits.push_back(Commit{});
  EXPECT_NE(body_key(other), body_key(b));
  EXPECT_FALSE(f.node->is_valid(other));
  EXPECT_EQ(f.ledger.applied, 2u);

  // Evidence of the same two votes in swapped order is a repetition.
  Block dup = b;
  types::Evidence e{f.vote(1, VoteType::Prevote, 0, std::nullopt),
                    f.vote(1, VoteType::Prevote, 0, testkit::hash_of(1))};
  dup.evidence = {e, types::Evidence{e.vote_b, e.vote_a}};
  EXPECT_TRUE(has_duplicate_items(dup));
  EXPECT_FALSE(f.node->is_valid(dup));
  EXPECT_FALSE(f.node->is_valid(dup));
  size_t warnings = 0;
  for (const Logged& l : f.logs)
    warnings += l.line.find("repeats a transaction or evidence item") != std::string::npos;
  EXPECT_EQ(warnings, 2u) << "a repetition is not remembered; it is found and logged again";
}

// A fault of the program while applying a peer's block makes the block
// invalid; the node goes on.
TEST(IsValid, FaultWhileApplyingMakesTheBlockInvalid) {
  NodeFixture f(4, std::nullopt);
  Block b = f.block_for(0);
  b.header.proof = kFaultProof;
  EXPECT_FALSE(f.node->is_valid(b));
  ASSERT_FALSE(f.logs.empty());
  EXPECT_NE(f.logs.back().line.find("invalid block"), std::string::npos);
  EXPECT_EQ(f.node->state.height, 0u);
  EXPECT_FALSE(f.node->halted);
}

}  // namespace
}  // namespace qvl::nodetest
