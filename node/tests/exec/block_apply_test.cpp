// Block application: the header checks in their order, the frame's
// refusals, and the promise that a refused block changes nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "block_fixture.h"
#include "exec/apply_block.h"
#include "smt/thread_pool.h"

namespace qvl {
namespace {

using blocktest::Chain;
using blocktest::message;

TEST(BlockApply, BuiltBlocksApplyAndAdvanceTheState) {
  Chain c;
  ASSERT_EQ(message(c.advance()), "ok");
  EXPECT_EQ(c.state.height, 1u);
  // Building leaves the chain's state where it was; the height moves to 2 only when the block is
  // applied below.
  const types::Block b = c.build({c.tx(4, types::Transfer{c.w.actors[5], 1000})});
  ASSERT_EQ(b.txs.size(), 1u);
  ASSERT_EQ(message(c.apply(b)), "ok");
  EXPECT_EQ(c.state.height, 2u);
  EXPECT_EQ(c.state.last_block_hash, b.header.hash());
  EXPECT_EQ(c.state.last_timestamp_ms, b.header.timestamp_ms);
  // The header commits to the state after the block's transactions, so applying the block has to
  // arrive at exactly that root.
  EXPECT_EQ(c.state.root(), b.header.state_root);
}

// One change to a valid block 2 per case; the first failing check names it.
TEST(BlockApply, HeaderChecksRunInOrderWithTheirMessages) {
  Chain c;
  // Block 2 is the earliest block with a real parent, which the parent hash, parent time and last
  // commit cases rely on.
  ASSERT_EQ(message(c.advance()), "ok");
  // The block carries one evidence item because the case with 17 items fills up with copies of it.
  const types::Block good = c.build({c.tx(4, types::Heartbeat{})}, {c.equivocation(c.w.actors[3], 1)});
  ASSERT_EQ(good.evidence.size(), 1u);
  const Address stranger = c.w.actors[10];

  struct Case {
    const char* name;
    std::function<void(types::Block&)> change;
    bool reseal;  // recompute the body values after the change
    std::string want;
  };
  const std::vector<Case> cases = {
      {"version first",
       [](types::Block& b) {
         // Two fields are spoilt at once, and the version message shows that the version is
         // checked before the chain id.
         b.header.version = 1;
         b.header.chain_id = "other";
       },
       false, "header version 1 (expected 2)"},
      {"chain", [](types::Block& b) { b.header.chain_id = "other"; }, false, "wrong chain id"},
      {"genesis", [](types::Block& b) { b.header.genesis_hash[0] ^= 1; }, false,
       "header names another genesis"},
      {"height", [](types::Block& b) { b.header.height = 3; }, false, "wrong height 3 (expected 2)"},
      {"app version", [](types::Block& b) { b.header.app_version = 2; }, false,
       "app version 2 (expected 1 at height 2)"},
      {"proof", [](types::Block& b) { b.header.proof = {0}; }, false, "the proof slot must be empty"},
      {"parent", [](types::Block& b) { b.header.parent_hash[5] ^= 1; }, false, "wrong parent hash"},
      {"same time as parent", [&](types::Block& b) { b.header.timestamp_ms = c.state.last_timestamp_ms; },
       false, "timestamp not after parent"},
      {"proposer", [&](types::Block& b) { b.header.proposer = stranger; }, false,
       "proposer not in the active set"},
      {"tx root", [](types::Block& b) { b.header.tx_root[0] ^= 1; }, false, "bad tx root"},
      {"witness root", [](types::Block& b) { b.header.witness_root[0] ^= 1; }, false, "bad witness root"},
      {"evidence root", [](types::Block& b) { b.header.evidence_root[0] ^= 1; }, false, "bad evidence root"},
      {"last commit hash", [](types::Block& b) { b.header.last_commit_hash[0] ^= 1; }, false,
       "bad last commit hash"},
      {"late commits root", [](types::Block& b) { b.header.late_commits_root[0] ^= 1; }, false,
       "bad late commits root"},
      {"validators hash", [](types::Block& b) { b.header.validators_hash[0] ^= 1; }, false,
       "bad validators hash"},
      {"17 evidence items", [](types::Block& b) { b.evidence.resize(17, b.evidence[0]); }, true,
       "more than 16 evidence items"},
      {"state root off by one bit", [](types::Block& b) { b.header.state_root[31] ^= 1; }, false,
       "state root mismatch"},
      {"next validators", [](types::Block& b) { b.header.next_validators_hash[0] ^= 1; }, false,
       "bad next validators hash"},
      {"no last commit", [](types::Block& b) { b.last_commit.reset(); }, true, "missing last commit"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    types::Block b = good;
    k.change(b);
    // Changing the body alone would leave the header's roots stale, so 17 evidence items would be
    // reported as a bad evidence root and never reach the limit of 16.
    if (k.reseal) Chain::seal(b);
    const uint64_t height = c.state.height;
    EXPECT_EQ(message(c.apply(b)), k.want);
    EXPECT_EQ(c.state.height, height);
  }
  // The unchanged block still applies after all the refusals, so none of them left a trace in the
  // state, including the state root case, which is found only after the transactions have run.
  EXPECT_EQ(message(c.apply(good)), "ok");
}

TEST(BlockApply, OnlyTheParentsTimeBoundsABlocksTime) {
  // Both the smallest step past the parent and a much longer one are accepted; only an equal time
  // is refused, as the header cases show.
  for (uint64_t dt : {uint64_t{1}, uint64_t{3'600'000}}) {
    Chain c;
    ASSERT_EQ(message(c.advance()), "ok");
    EXPECT_EQ(message(c.advance({}, {}, {}, dt)), "ok") << dt;
  }
}

TEST(BlockApply, OneFailingTransactionRefusesTheWholeBlock) {
  Chain c;
  ASSERT_EQ(message(c.advance()), "ok");
  types::Block b = c.build({c.tx(4, types::Heartbeat{})});
  types::Tx bad = c.tx(5, types::Heartbeat{});
  bad.nonce += 3;
  // The nonce is part of what is signed, so the transaction has to be signed again. Otherwise its
  // signature would be wrong as well and could hide the nonce error.
  bad = txgen::sign_as(c.w, c.state, bad, 5);
  b.txs.push_back(bad);
  Chain::seal(b);
  EXPECT_EQ(message(c.apply(b)), "bad nonce: expected 0, got 3");
  // The heartbeat before the bad transaction is valid, but nothing of it is kept: the height stays
  // at 1.
  EXPECT_EQ(c.state.height, 1u);
}

// Transfers from several actors (nonces in order), each about 2.6 kB.
std::vector<types::Tx> transfers(const Chain& c, size_t count) {
  std::vector<types::Tx> out;
  // Senders are actors 4 to 13 in turn, so transaction 10 comes from actor 4 again with nonce 1.
  // Counting starts at 0, which holds only while these actors have sent nothing on the chain.
  std::vector<uint64_t> nonce(14, 0);
  State s = c.state.clone();
  for (size_t i = 0; i < count; ++i) {
    const size_t k = 4 + i % 10;
    types::Tx tx = types::Tx::make(s.chain_id, c.w.actors[k], nonce[k]++, types::Transfer{c.w.actors[0], 1},
                                   s.content.base_fee, Alg::MlDsa44);
    tx = *types::Tx::sign(std::move(tx), c.w.keys[k], s.genesis_hash, true);
    out.push_back(std::move(tx));
  }
  return out;
}

TEST(BlockApply, ATransactionPassingTheSizeLimitRefusesTheBlock) {
  Chain c;
  ASSERT_EQ(message(c.advance()), "ok");
  // The count has to take the total past kMaxBlockBytes, because the loop below stops only there
  // and txs[fit] must exist as the first transaction that does not fit.
  std::vector<types::Tx> txs = transfers(c, 400);
  uint64_t total = 0;
  size_t fit = 0;
  while (total + txs[fit].size() <= exec::kMaxBlockBytes) total += txs[fit++].size();

  // Block building stops at the limit; the block it makes is accepted.
  const types::Block full = c.build(txs);
  EXPECT_EQ(full.txs.size(), fit);

  types::Block over = full;
  // Only one transaction is added to a block known to fit, so the size is the only thing wrong
  // with it once it is sealed again.
  over.txs.push_back(txs[fit]);
  Chain::seal(over);
  EXPECT_EQ(message(c.apply(over)), "block too large");
  EXPECT_EQ(message(c.apply(full)), "ok");
}

TEST(BlockApply, TheVerdictOnSeveralThreadsIsTheVerdictOnOne) {
  test::ThreadPool pool(4);
  Chain c;
  ASSERT_EQ(message(c.advance()), "ok");
  // Twelve transactions from ten actors mean that two actors send twice, so the order of nonces
  // matters on several threads too.
  std::vector<types::Tx> txs = transfers(c, 12);
  const types::Block good = c.build(txs);
  ASSERT_EQ(good.txs.size(), 12u);
  // A spoilt signature at each end and in the middle; a spoilt commit.
  std::vector<types::Block> blocks = {good};
  for (size_t i : {size_t{0}, size_t{6}, size_t{11}}) {
    types::Block b = good;
    b.txs[i].sig[100] ^= 1;
    // Sealing again makes the header match the altered body, so the block gets past the root
    // checks and fails on the signature itself.
    Chain::seal(b);
    blocks.push_back(b);
  }
  {
    types::Block b = good;
    b.last_commit->sigs[2].sig[7] ^= 1;
    Chain::seal(b);
    blocks.push_back(b);
  }
  for (const types::Block& b : blocks) {
    // Both runs start from separate clones of the same state, so neither can influence the other.
    State one = c.state.clone(), many = c.state.clone();
    const std::string a = message(exec::apply_block(one, b));
    const std::string m = message(exec::apply_block(many, b, pool));
    // The messages are compared with each other and not with a fixed text: whichever thread finds
    // a fault first, the reported error has to be the one a single thread reports.
    EXPECT_EQ(a, m);
    EXPECT_EQ(one.root(), many.root());
  }
}

}  // namespace
}  // namespace qvl
