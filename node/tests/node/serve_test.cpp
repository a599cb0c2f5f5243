#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "json/json.h"
#include "node/loop.h"
#include "sync_fixture.h"

namespace qvl::nodetest {
namespace {

std::vector<store::StoredBlock> blocks_in(const std::optional<p2p::Frame>& fr) {
  if (!fr) return {};
  Result<p2p::Msg> m = p2p::decode(fr->json());
  if (!m.ok() || !m->get_if<BlocksMsg>()) return {};
  return m->get_if<BlocksMsg>()->blocks;
}

// A node with a store holding blocks 1 ... n, a snapshot after every
// `interval` blocks.
struct ServeFixture : NodeFixture {
  explicit ServeFixture(size_t n = 2, Blocking* pool = nullptr, uint64_t interval = 1)
      : NodeFixture(4, std::nullopt, 1000, [pool](NodeOptions& o) { o.blocking = pool; }) {
    attach_store(store::posix_fs(), interval);
    for (size_t i = 0; i < n; ++i) decide();
    wire.sent.clear();
  }
  size_t answers() const { return wire.of<BlocksMsg>().size(); }
};

TEST(Serve, BlocksRequestsOfAPeerAreThrottledTo100Ms) {
  ServeFixture f;
  f.env.mono = 1000;
  f.node->on_msg(1, GetBlocksMsg{1});
  f.env.mono = 1050;
  f.node->on_msg(1, GetBlocksMsg{1});
  EXPECT_EQ(f.answers(), 1u);
  f.node->on_msg(2, GetBlocksMsg{1});  // another peer has its own entry
  EXPECT_EQ(f.answers(), 2u);
  f.env.mono = 1120;
  f.node->on_msg(1, GetBlocksMsg{1});
  EXPECT_EQ(f.answers(), 3u);
  const std::vector<BlocksMsg> got = f.wire.of<BlocksMsg>();
  ASSERT_EQ(got[0].blocks.size(), 2u);
  EXPECT_EQ(got[0].blocks[1].block.header.height, 2u);
  EXPECT_EQ(f.wire.sent[0].to, PeerId{1});
}

TEST(Serve, KindsAreThrottledIndependently) {
  ServeFixture f;
  f.node->on_msg(1, GetBlocksMsg{1});
  f.node->on_msg(1, GetSnapshotMsg{2});
  EXPECT_EQ(f.answers(), 1u);
  ASSERT_EQ(f.wire.of<SnapshotMsg>().size(), 1u);
  EXPECT_EQ(f.wire.of<SnapshotMsg>()[0].snapshot->header.height, 2u);
  f.env.mono += 29'999;
  f.node->on_msg(1, GetSnapshotMsg{2});
  EXPECT_EQ(f.wire.of<SnapshotMsg>().size(), 1u);
  f.env.mono += 1;
  f.node->on_msg(1, GetSnapshotMsg{2});
  EXPECT_EQ(f.wire.of<SnapshotMsg>().size(), 2u);
}

TEST(Serve, TheTickForgetsThrottleEntriesAMinuteOld) {
  ServeFixture f;
  f.env.mono = 10'000;
  f.node->on_msg(1, GetBlocksMsg{1});
  f.env.mono = 10'001;
  f.node->on_msg(2, GetSnapshotMsg{2});
  ConsensusLoop loop(*f.node, 70'000);
  (void)loop.run_one(70'000);
  EXPECT_EQ(f.node->served.count({1, 0}), 0u);
  EXPECT_EQ(f.node->served.count({2, 1}), 1u);
}

TEST(Serve, FourPermitsAtOnceTheRestDropped) {
  HeldBlocking pool;
  ServeFixture f(2, &pool);
  for (uint32_t i = 0; i < 5; ++i) f.node->on_msg(i + 1, GetSnapshotChunkMsg{2, 0});
  EXPECT_EQ(pool.tasks.size(), 4u);
  EXPECT_EQ(f.node->serve_permits.available(), 0);
  // Every kind shares the four permits; a blocks request that passes its
  // throttle is still dropped, and its throttle entry stays.
  f.node->on_msg(9, GetBlocksMsg{1});
  EXPECT_EQ(pool.tasks.size(), 4u);
  EXPECT_EQ(f.node->served.count({9, 0}), 1u);

  pool.run(f.wire);
  EXPECT_EQ(f.wire.of<SnapshotChunkMsg>().size(), 4u);
  EXPECT_EQ(f.node->serve_permits.available(), 4);
  f.node->on_msg(5, GetSnapshotChunkMsg{2, 0});
  EXPECT_EQ(pool.tasks.size(), 1u);
}

// Every answer first takes room in its peer's send queue, sized for the
// largest answer of its kind, and is read only with it: a peer that leaves
// its answers unread gets no task at all, whatever it asks, and so holds
// none of the permits.
TEST(Serve, AnAnswerIsReadOnlyWithRoomForIt) {
  HeldBlocking pool;
  ServeFixture f(2, &pool);
  f.wire.no_room.insert(7);
  f.node->on_msg(7, GetBlocksMsg{1});
  f.node->on_msg(7, GetSnapshotMsg{2});
  f.node->on_msg(7, GetSnapshotChunkMsg{2, 0});
  EXPECT_TRUE(pool.tasks.empty());
  EXPECT_EQ(f.node->serve_permits.available(), 4);
  f.node->on_msg(8, GetBlocksMsg{1});
  f.node->on_msg(8, GetSnapshotMsg{2});
  f.node->on_msg(8, GetSnapshotChunkMsg{2, 0});
  EXPECT_EQ(pool.tasks.size(), 3u);
  pool.run(f.wire);
  EXPECT_EQ(f.answers(), 1u);
  EXPECT_EQ(f.wire.of<SnapshotMsg>().size(), 1u);
  EXPECT_EQ(f.wire.of<SnapshotChunkMsg>().size(), 1u);
  const uint64_t chunk = 2 * uint64_t{snapshot_chunk_bytes()} + kReplyRoomSlack;
  EXPECT_EQ(f.wire.reserved, (std::vector<std::pair<PeerId, uint64_t>>{{7, kReplyRoomBytes},
                                                                       {7, kReplyRoomBytes},
                                                                       {7, chunk},
                                                                       {8, kReplyRoomBytes},
                                                                       {8, kReplyRoomBytes},
                                                                       {8, chunk}}));
  EXPECT_EQ(f.node->serve_permits.available(), 4);
}

TEST(Serve, ChunksOfTheSnapshotFile) {
  ServeFixture f;
  const std::string file = f.node->store->snap_path(2);
  const auto size = std::filesystem::file_size(file);
  ASSERT_LT(size, snapshot_chunk_bytes());
  f.node->on_msg(1, GetSnapshotChunkMsg{2, 0});
  f.node->on_msg(1, GetSnapshotChunkMsg{2, 1});  // index = chunk count
  f.node->on_msg(1, GetSnapshotChunkMsg{7, 0});  // no such file
  const auto got = f.wire.of<SnapshotChunkMsg>();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].height, 2u);
  EXPECT_EQ(got[0].index, 0u);
  EXPECT_EQ(got[0].total, 1u);
  EXPECT_EQ(got[0].data.size(), size);
}

// A snapshot is sent whole up to one 6 MiB chunk; the file is padded with
// blanks after its JSON to the exact size.
TEST(Serve, WholeSnapshotOnlyUpToSixMiB) {
  for (auto [extra, answered] : {std::pair{size_t{0}, true}, std::pair{size_t{1}, false}}) {
    ServeFixture f;
    const std::string file = f.node->store->snap_path(2);
    const auto size = std::filesystem::file_size(file);
    {
      std::ofstream out(file, std::ios::app | std::ios::binary);
      out << std::string(kMaxReplyBytes + extra - size, ' ');
    }
    ASSERT_EQ(std::filesystem::file_size(file), kMaxReplyBytes + extra);
    f.node->on_msg(1, GetSnapshotMsg{2});
    EXPECT_EQ(f.wire.of<SnapshotMsg>().size(), answered ? 1u : 0u) << extra;
  }
}

TEST(BlocksReply, HeightsAndSizeBounds) {
  ServeFixture f(25, nullptr, 500);
  const store::Store& st = *f.node->store;
  auto count = [&](uint64_t from) { return blocks_in(blocks_reply(st, from)).size(); };
  EXPECT_EQ(count(20), 6u);  // up to the head at 25
  EXPECT_EQ(count(1), 20u);
  EXPECT_EQ(count(26), 0u);
  EXPECT_EQ(count(std::numeric_limits<uint64_t>::max()), 0u);
  const std::vector<store::StoredBlock> got = blocks_in(blocks_reply(st, 3));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], **st.load(3));
}

TEST(BlocksReply, TheFirstBlockAlwaysThenSixMiBInAll) {
  NodeFixture f(4, std::nullopt);
  f.attach_store(store::posix_fs());
  store::Store& st = *f.node->store;
  // Blocks whose JSON is about 4 MiB (a 2 MiB proof in hexadecimal), and
  // one of 7 MiB.
  auto save = [&](uint64_t h, size_t proof_bytes) {
    Block b = f.block_for(0);
    b.header.height = h;
    b.header.proof = Bytes(proof_bytes, 0x5a);
    ASSERT_TRUE(st.save(b, Commit{h, 0, b.header.hash(), {}}).ok());
  };
  save(1, 2 << 20);
  save(2, 2 << 20);
  save(3, 7 << 19);
  save(4, 1);
  auto heights = [&](uint64_t from) {
    std::vector<uint64_t> out;
    for (const auto& b : blocks_in(blocks_reply(st, from))) out.push_back(b.block.header.height);
    return out;
  };
  EXPECT_EQ(heights(1), std::vector<uint64_t>{1});
  EXPECT_EQ(heights(3), std::vector<uint64_t>{3});
  EXPECT_EQ(heights(4), std::vector<uint64_t>{4});
}

TEST(SnapshotChunkBytes, ParsedAndClamped) {
  struct Case {
    const char* value;
    uint64_t want;
  } cases[] = {
      {nullptr, 2'097'152},
      {"1000", 65'536},
      {"10000000", 2'097'152},
      {"+131072", 131'072},
      {"131072", 131'072},
      {"-131072", 2'097'152},
      {"128k", 2'097'152},
      {"", 2'097'152},
      {"+", 2'097'152},
      {" 131072", 2'097'152},
      {"99999999999999999999999", 2'097'152},
      {"65536", 65'536},
      {"2097152", 2'097'152},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_chunk_bytes(c.value), c.want) << (c.value ? c.value : "unset");
}

TEST(RequestSync, TwoSecondsPerPeerUnlessForced) {
  NodeFixture f(4, std::nullopt);
  f.env.mono = 5000;
  f.node->request_sync(1, false);
  f.env.mono = 5900;
  f.node->request_sync(1, false);
  EXPECT_EQ(f.wire.of<GetBlocksMsg>().size(), 1u);
  f.node->request_sync(1, true);
  EXPECT_EQ(f.wire.of<GetBlocksMsg>().size(), 2u);
  f.env.mono = 7899;  // 1.999 s after the forced one
  f.node->request_sync(1, false);
  EXPECT_EQ(f.wire.of<GetBlocksMsg>().size(), 2u);
  f.env.mono = 7900;
  f.node->request_sync(1, false);
  EXPECT_EQ(f.wire.of<GetBlocksMsg>().size(), 3u);
  EXPECT_EQ(f.wire.of<GetBlocksMsg>()[0].from, 1u);
}

// One peer asking for made-up rounds must not use up the table of served
// proposal requests and so turn serving off for everyone.
TEST(GetProposal, ServedOncePerPeerAndRoundWithinBounds) {
  NodeFixture f(4, std::nullopt);
  f.node->start_round(100);
  for (uint32_t r = 0; r <= 101; ++r) f.node->proposals[r] = f.proposal_for(0);
  f.node->proposals.erase(50);
  auto served_to = [&](PeerId p) {
    size_t n = 0;
    for (const Sent& s : f.wire.sent) n += s.to == p && std::holds_alternative<ProposalMsg>(s.msg);
    return n;
  };
  const uint64_t h = f.h1();
  f.node->on_msg(1, GetProposalMsg{h, 102});  // above round + 1
  f.node->on_msg(1, GetProposalMsg{h, 50});   // a round without a proposal
  f.node->on_msg(1, GetProposalMsg{h + 1, 3});
  EXPECT_EQ(served_to(1), 0u);
  EXPECT_TRUE(f.node->proposal_served.empty());
  f.node->proposals[50] = f.proposal_for(0);
  f.node->on_msg(1, GetProposalMsg{h, 50});
  f.node->on_msg(1, GetProposalMsg{h, 50});
  EXPECT_EQ(served_to(1), 1u);
  for (uint32_t r = 0; r <= 101; ++r) f.node->on_msg(1, GetProposalMsg{h, r});
  EXPECT_EQ(served_to(1), 64u);  // the per-peer bound
  f.node->on_msg(2, GetProposalMsg{h, 7});
  EXPECT_EQ(served_to(2), 1u);

  // The table's own bound still holds.
  for (PeerId p = 1000; f.node->proposal_served.size() < kMaxProposalServed; ++p)
    f.node->proposal_served.insert({p, 0});
  f.node->on_msg(3, GetProposalMsg{h, 7});
  EXPECT_EQ(served_to(3), 0u);
}

}  // namespace
}  // namespace qvl::nodetest
