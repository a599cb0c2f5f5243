// Commit verification and single votes, against sets passed in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block_fixture.h"
#include "exec/commit_verify.h"
#include "smt/thread_pool.h"

namespace qvl {
namespace {

using blocktest::Chain;
using blocktest::message;

TEST(CommitVerify, WeightsSignersAndSignaturesInOrder) {
  const Chain c;
  const auto& A = c.w.actors;  // 0..3 are validators
  Hash block{};
  block[0] = 9;
  Hash other = block;
  other[1] = 1;
  // Gives weights[i] to A[i], so a shorter list leaves the later validators out of the set: three
  // weights make A[3] an outsider, although the chain itself has it as a validator.
  auto set = [&](std::vector<uint64_t> weights) {
    std::vector<ActiveValidator> s;
    for (size_t i = 0; i < weights.size(); ++i) s.push_back({A[i], weights[i]});
    return s;
  };
  auto signers = [&](std::vector<size_t> idx) {
    std::vector<Address> out;
    for (size_t i : idx) out.push_back(A[i]);
    return out;
  };
  struct Case {
    const char* name;
    std::vector<uint64_t> weights;
    types::Commit commit;
    std::string want;
  };
  // Signed weight must be strictly more than two thirds of the set's total. With weights 3, 3, 2,
  // 1 the total is 9: signers 0 and 1 bring 6, exactly two thirds, and are refused; validator 3 on
  // top makes 7 and passes. The empty set is refused too, as a weight of 0 out of 0 is not more
  // than two thirds.
  std::vector<Case> cases = {
      {"3 of 4 equal weights", {1, 1, 1, 1}, c.commit(5, 0, block, signers({0, 1, 2})), "ok"},
      {"2 of 4 equal weights",
       {1, 1, 1, 1},
       c.commit(5, 0, block, signers({0, 1})),
       "commit lacks +2/3 of voting weight"},
      {"weights 2+1 of 5",
       {2, 1, 1, 1},
       c.commit(5, 0, block, signers({0, 1})),
       "commit lacks +2/3 of voting weight"},
      {"weights 2+1+1 of 5", {2, 1, 1, 1}, c.commit(5, 0, block, signers({0, 1, 2})), "ok"},
      {"exactly two thirds",
       {3, 3, 2, 1},
       c.commit(5, 0, block, signers({0, 1})),
       "commit lacks +2/3 of voting weight"},
      {"one unit more", {3, 3, 2, 1}, c.commit(5, 0, block, signers({0, 1, 3})), "ok"},
      {"other block, perfect signatures",
       {1, 1, 1, 1},
       c.commit(5, 0, other, signers({0, 1, 2, 3})),
       "commit is for a different block"},
      {"no signatures", {1, 1, 1, 1}, c.commit(5, 0, block, {}), "commit lacks +2/3 of voting weight"},
      {"empty set", {}, c.commit(5, 0, block, {}), "commit lacks +2/3 of voting weight"},
      {"signer outside the set",
       {1, 1, 1},
       c.commit(5, 0, block, signers({0, 1, 3})),
       "vote from a validator outside the active set"},
  };
  {
    // Signers 0, 1 and 2 already carry 3 of 4, so only a check that goes on past the threshold can
    // notice signer 0 coming a second time.
    types::Commit dup = c.commit(5, 0, block, signers({0, 1, 2, 0}));
    cases.push_back({"duplicate after two thirds", {1, 1, 1, 1}, dup, "duplicate signer in commit"});
    types::Commit bad = c.commit(5, 0, block, signers({0, 1, 2, 3}));
    bad.sigs[3].sig[0] ^= 1;
    cases.push_back({"bad signature after two thirds", {1, 1, 1, 1}, bad, "bad vote signature"});
    types::Commit round = c.commit(5, 0, block, signers({0, 1, 2}));
    round.round = 1;  // the signatures were for round 0
    cases.push_back({"signatures of another round", {1, 1, 1, 1}, round, "bad vote signature"});
  }
  test::ThreadPool pool(4);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const auto s = set(k.weights);
    // The call without a pool and the one with it must give the same text, so spreading the work
    // over threads may not change which refusal is reported.
    EXPECT_EQ(message(exec::verify_commit(c.state, s, k.commit, block)), k.want);
    EXPECT_EQ(message(exec::verify_commit(c.state, s, k.commit, block, pool)), k.want);
  }
}

TEST(CommitVerify, CheckVoteGivesTheWeightOrTheRefusal) {
  const Chain c;
  const auto& A = c.w.actors;
  const std::vector<ActiveValidator> set = {{A[0], 7}, {A[1], 3}};
  Hash block{};
  const types::Vote good = c.vote(A[1], types::VoteType::Prevote, 3, 1, block);
  auto w = exec::check_vote(c.state, set, good);
  ASSERT_TRUE(w.ok());
  // The result is the signer's weight in the set passed in, where A[1] has 3, not a plain yes or
  // no.
  EXPECT_EQ(*w, 3u);
  types::Vote spoilt = good;
  spoilt.block_hash.reset();  // signed for a block, presented as nil
  EXPECT_EQ(message(exec::check_vote(c.state, set, spoilt)), "bad vote signature");
  // A[2] is a validator of the chain, but membership is judged by the two-member set given here.
  EXPECT_EQ(message(exec::check_vote(c.state, set, c.vote(A[2], types::VoteType::Prevote, 3, 1, block))),
            "vote from a validator outside the active set");
}

}  // namespace
}  // namespace qvl
