#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "node/loop.h"
#include "sync_fixture.h"
#include "util/hex.h"

namespace qvl::nodetest {
namespace {

using Blocks = std::vector<store::StoredBlock>;

// A node at height 0 with a store, and blocks 1 ... 5 of its chain.
struct CatchupFixture : NodeFixture {
  CatchupFixture() : NodeFixture(4, std::nullopt) {
    attach_store(store::posix_fs());
    State scratch = st().clone();
    chain = chain_after(ledger, scratch, keys, 5);
  }
  // Block i (from 1) of the chain.
  store::StoredBlock at(size_t i) const { return chain[i - 1]; }
  // Block i made with `proof` and certified anew, so that only its
  // execution differs.
  store::StoredBlock planted(size_t i, const Bytes& proof) const {
    store::StoredBlock b = at(i);
    b.block.header.proof = proof;
    b.commit = commit_of(st(), keys, {0, 1, 2}, i, 0, b.block.header.hash());
    return b;
  }
  std::vector<uint64_t> asked() const {
    std::vector<uint64_t> out;
    for (const Sent& s : wire.sent)
      if (const auto* g = std::get_if<GetBlocksMsg>(&s.msg)) out.push_back(g->from);
    return out;
  }
  Blocks chain;
};

TEST(Catchup, OrdersGapsAndRefusals) {
  struct Case {
    const char* name;
    std::function<Blocks(CatchupFixture&)> blocks;
    uint64_t height;              // reached
    std::vector<uint64_t> asked;  // get_blocks sent afterwards
    std::string log;              // a line that must be logged, if any
  } cases[] = {
      {"out of order",
       [](auto& f) {
         return Blocks{f.at(3), f.at(1), f.at(2)};
       },
       3,
       {4},
       ""},
      {"a gap",
       [](auto& f) {
         return Blocks{f.at(1), f.at(3)};
       },
       1,
       {},
       ""},
      {"empty", [](auto&) { return Blocks{}; }, 0, {}, ""},
      {"twice the same block",
       [](auto& f) {
         return Blocks{f.at(1), f.at(1)};
       },
       1,
       {},
       ""},
      {"too little weight",
       [](auto& f) {
         store::StoredBlock b = f.at(1);
         b.commit.sigs.pop_back();
         return Blocks{b, f.at(2)};
       },
       0,
       {},
       "rejected synced block 1: commit lacks +2/3 of voting weight"},
      {"a duplicate signer",
       [](auto& f) {
         store::StoredBlock b = f.at(1);
         b.commit.sigs[2] = b.commit.sigs[0];
         return Blocks{b};
       },
       0,
       {},
       "rejected synced block 1: duplicate signer in commit"},
      // The certificate a node keeps becomes the last commit of its next
      // proposal, which the ledger refuses with a signer outside the set,
      // so catch-up refuses it too, even above two thirds.
      {"a signer outside the set, validly signed",
       [](auto& f) {
         store::StoredBlock b = f.at(1);
         const KeyPair outsider = key_of(1000);
         b.commit.sigs.push_back(
             {outsider.address(),
              signed_vote(f.st(), outsider, VoteType::Precommit, 1, 0, b.block.header.hash()).sig});
         return Blocks{b};
       },
       0,
       {},
       "rejected synced block 1: vote from a validator outside the active set"},
      {"a bad signature",
       [](auto& f) {
         store::StoredBlock b = f.at(1);
         b.commit.sigs[1].sig[7] ^= 1;
         return Blocks{b};
       },
       0,
       {},
       "rejected synced block 1: bad vote signature"},
      {"a commit of another block",
       [](auto& f) {
         store::StoredBlock b = f.at(2);
         b.commit = f.at(1).commit;
         b.commit.height = 2;
         return Blocks{f.at(1), b, f.at(3)};
       },
       1,
       {},
       "rejected synced block 2: commit is for a different block"},
      {"an invalid block",
       [](auto& f) {
         return Blocks{f.at(1), f.planted(2, kBadProof), f.at(3)};
       },
       1,
       {},
       "rejected synced block 2: planted invalid block"},
  };
  for (const Case& c : cases) {
    CatchupFixture f;
    f.node->on_blocks(7, c.blocks(f));
    EXPECT_EQ(f.node->state.height, c.height) << c.name;
    EXPECT_EQ(f.asked(), c.asked) << c.name;
    if (!c.log.empty()) {
      EXPECT_TRUE(f.logged(c.log)) << c.name;
    }
    EXPECT_FALSE(f.node->halted) << c.name;
    EXPECT_TRUE(f.wire.disconnected.empty()) << c.name;
    for (const Sent& s : f.wire.sent)
      if (std::holds_alternative<GetBlocksMsg>(s.msg)) {
        EXPECT_EQ(s.to, PeerId{7}) << c.name;
      }
  }
}

TEST(Catchup, BlocksAtFinalHeightsApplyNothing) {
  CatchupFixture f;
  f.node->on_blocks(7, {f.at(1), f.at(2)});
  ASSERT_EQ(f.node->state.height, 2u);
  f.wire.sent.clear();
  const uint64_t runs = f.ledger.applied;
  f.node->on_blocks(7, {f.at(2), f.at(1)});
  EXPECT_EQ(f.node->state.height, 2u);
  EXPECT_EQ(f.ledger.applied, runs);
  EXPECT_TRUE(f.asked().empty());
  EXPECT_FALSE(f.node->halted);
}

TEST(Catchup, AFaultOfACertifiedBlockHaltsAndEndsTheWalk) {
  CatchupFixture f;
  f.node->on_blocks(7, {f.at(1), f.planted(2, kFaultProof), f.at(3)});
  EXPECT_EQ(f.node->state.height, 1u);
  ASSERT_TRUE(f.node->halted);
  EXPECT_EQ(*f.node->halted,
            "block 2 has a valid +2/3 commit but its execution panicked on this node: a divergence from the "
            "network");
  EXPECT_TRUE(f.asked().empty());
}

TEST(Catchup, TheCheckpointAndTheStaleHeadStopTheWalk) {
  CatchupFixture f;
  f.node->trusted_checkpoint = Checkpoint{2, std::string(64, 'a')};
  f.node->on_blocks(7, {f.at(1), f.at(2), f.at(3)});
  EXPECT_EQ(f.node->state.height, 1u);
  EXPECT_TRUE(f.logged("block 2 " + hex::encode(f.at(2).block.header.hash()) +
                       " is not the trusted checkpoint " + std::string(64, 'a') + "; not following it"));
  EXPECT_TRUE(f.asked().empty());

  // The checkpoint's own block, named in capitals, is followed.
  f.node->trusted_checkpoint->hash = hex::encode(f.at(2).block.header.hash());
  for (char& c : f.node->trusted_checkpoint->hash) c = static_cast<char>(std::toupper(c));
  f.node->on_blocks(7, {f.at(2), f.at(3)});
  EXPECT_EQ(f.node->state.height, 3u);

  CatchupFixture stale;
  stale.env.now = stale.st().last_timestamp_ms + stale.st().params.unbonding_ms + 1;
  stale.node->on_blocks(7, {stale.at(1)});
  EXPECT_EQ(stale.node->state.height, 0u);
  EXPECT_TRUE(stale.asked().empty());
}

// An answer that overlaps heights made final meanwhile (by consensus, or by
// another peer's answer) still leads to the next ask.
TEST(Catchup, AnAnswerOverlappingFinalHeightsAsksOn) {
  CatchupFixture f;
  f.node->on_blocks(7, {f.at(1)});
  f.wire.sent.clear();
  f.node->on_blocks(8, {f.at(1), f.at(2), f.at(3)});
  EXPECT_EQ(f.node->state.height, 3u);
  EXPECT_EQ(f.asked(), std::vector<uint64_t>{4});
  EXPECT_EQ(f.wire.sent.back().to, PeerId{8});
}

// Each answer asks for the next blocks, but an answer that never comes (the
// peer's throttle or its permits dropped the request) or a network that
// moved on by more than one height while we caught up leaves no message
// that would ask again until a peer's next hello, 20 s later. The loop's
// tick asks instead, while the height stands still and a peer is known to
// be ahead: by its hello or by a message of a later height it relayed.
TEST(Catchup, TheTickAsksAgainWhileBehind) {
  CatchupFixture f;
  ConsensusLoop loop(*f.node, 0);
  // (peer, from) of the get_blocks sent since the last call.
  auto asks = [&] {
    std::vector<std::pair<PeerId, uint64_t>> out;
    for (const Sent& s : f.wire.sent)
      if (const auto* g = std::get_if<GetBlocksMsg>(&s.msg)) out.emplace_back(*s.to, g->from);
    f.wire.sent.clear();
    return out;
  };
  using Asks = std::vector<std::pair<PeerId, uint64_t>>;
  auto tick = [&](uint64_t ms) {
    f.env.mono = ms;
    ASSERT_EQ(loop.run_one(ms), ConsensusLoop::Input::tick);
  };
  f.node->on_msg(7, HelloMsg{f.st().chain_id, f.node->genesis_hex, 5});
  EXPECT_EQ(asks(), (Asks{{7, 1}}));
  tick(500);  // the hello's ask may still be answered
  EXPECT_EQ(asks(), Asks{});
  tick(1500);  // it was not
  EXPECT_EQ(asks(), (Asks{{7, 1}}));
  // Peer 8 relays a vote four heights ahead: too far to buffer, but it shows
  // where the network is. Turns go round the peers ahead.
  f.env.mono = 1600;
  f.node->on_msg(8, VoteMsg{signed_vote(f.st(), f.keys[1], VoteType::Prevote, 9, 0, std::nullopt)});
  EXPECT_EQ(asks(), Asks{});
  tick(2500);
  EXPECT_EQ(asks(), (Asks{{8, 1}}));
  tick(3500);
  EXPECT_EQ(asks(), (Asks{{7, 1}}));

  // Blocks come: their answer asks on, and the tick keeps out of it while
  // the height moves.
  f.node->on_blocks(7, {f.at(1), f.at(2), f.at(3)});
  EXPECT_EQ(asks(), (Asks{{7, 4}}));
  tick(4500);
  EXPECT_EQ(asks(), Asks{});
  // A peer that is not ahead is never asked.
  f.node->on_msg(9, HelloMsg{f.st().chain_id, f.node->genesis_hex, 3});
  EXPECT_EQ(asks(), Asks{});
  tick(5500);
  EXPECT_EQ(asks(), (Asks{{8, 4}}));
  tick(6500);
  EXPECT_EQ(asks(), (Asks{{7, 4}}));
  // What a peer showed is forgotten after a minute without news from it.
  tick(61'599);
  EXPECT_EQ(asks(), (Asks{{8, 4}}));
  tick(61'600);
  EXPECT_EQ(asks(), Asks{});
}

}  // namespace
}  // namespace qvl::nodetest
