#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.h"
#include "sync_fixture.h"
#include "util/hex.h"

namespace qvl::nodetest {
namespace {

constexpr uint64_t kCp = 1000;

// A node at height 0 with a trusted checkpoint at 1000 and the snapshot of
// that block.
struct DownloadFixture : NodeFixture {
  DownloadFixture() : NodeFixture(4, std::nullopt) {
    snap = snapshot_at(st().clone(), keys, kCp, kGenesisTime + 5'000'000);
    node->trusted_checkpoint = Checkpoint{kCp, hex::encode(snap.header.hash())};
  }
  void hello(PeerId p, uint64_t height) {
    node->on_msg(p, HelloMsg{st().chain_id, node->genesis_hex, height});
  }
  void chunk(PeerId p, uint32_t index, uint32_t total, Bytes data, uint64_t height = kCp) {
    node->on_msg(p, SnapshotChunkMsg{height, index, total, std::move(data)});
  }
  // The chunk requests sent, as (peer, index).
  std::vector<std::pair<PeerId, uint32_t>> requests() const {
    std::vector<std::pair<PeerId, uint32_t>> out;
    for (const Sent& s : wire.sent)
      if (const auto* g = std::get_if<GetSnapshotChunkMsg>(&s.msg)) {
        EXPECT_EQ(g->height, kCp);
        out.emplace_back(*s.to, g->index);
      }
    return out;
  }
  bool abandoned() const {
    return logged("peer 5 sent an inconsistent snapshot chunk; abandoning this download");
  }
  store::Snapshot snap;
};

struct Piece {
  uint32_t index;
  uint32_t total;
  size_t len;
  PeerId from = 5;
  uint64_t height = kCp;
};

TEST(SnapshotDownload, ChunkShapes) {
  enum Outcome { running, complete, abandoned };
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    Outcome outcome;
    uint32_t received;  // while running
  } cases[] = {
      {"one short chunk", {{0, 1, 1000}}, complete, 0},
      {"three chunks", {{0, 3, 65'536}, {1, 3, 65'536}, {2, 3, 10}}, complete, 0},
      {"a short middle chunk", {{0, 3, 65'536}, {1, 3, 65'535}}, abandoned, 0},
      {"a short first chunk", {{0, 3, 65'535}}, abandoned, 0},
      {"more than 1024 chunks", {{0, 1025, 65'536}}, abandoned, 0},
      {"no chunks", {{0, 0, 10}}, abandoned, 0},
      {"another total later", {{0, 3, 65'536}, {1, 4, 65'536}}, abandoned, 0},
      {"a last chunk longer than the first", {{0, 2, 65'536}, {1, 2, 65'537}}, abandoned, 0},
      {"an empty chunk", {{0, 1, 0}}, abandoned, 0},
      {"a chunk over 2 MiB", {{0, 1, 2'097'153}}, abandoned, 0},
      {"a repeated chunk", {{0, 3, 65'536}, {0, 3, 65'536}}, running, 1},
      {"another peer", {{0, 3, 65'536, 6}}, running, 0},
      {"another height", {{0, 3, 65'536, 5, kCp + 1}}, running, 0},
      {"an index ahead", {{0, 3, 65'536}, {2, 3, 10}}, running, 1},
  };
  for (const Case& c : cases) {
    DownloadFixture f;
    f.hello(5, kCp + 200);
    ASSERT_TRUE(f.node->snapshot_download) << c.name;
    for (const Piece& p : c.pieces) f.chunk(p.from, p.index, p.total, Bytes(p.len, 'x'), p.height);
    EXPECT_EQ(f.abandoned(), c.outcome == abandoned) << c.name;
    // Junk bytes never parse as a snapshot.
    EXPECT_EQ(f.logs.size() == 1 && f.logs[0].line.rfind("rejected snapshot from peer 5: ", 0) == 0,
              c.outcome == complete)
        << c.name;
    EXPECT_EQ(f.node->snapshot_download.has_value(), c.outcome == running) << c.name;
    if (c.outcome == running) {
      EXPECT_EQ(f.node->snapshot_download->received, c.received) << c.name;
      std::vector<std::pair<PeerId, uint32_t>> want{{5, 0}};
      for (uint32_t i = 1; i <= c.received; ++i) want.emplace_back(5, i);
      EXPECT_EQ(f.requests(), want) << c.name;
    }
    EXPECT_EQ(f.node->state.height, 0u) << c.name;
  }
}

// A download holds at most 256 MiB: a snapshot announced larger (chunks
// times the first chunk's length) is refused at its first chunk, one of
// exactly 256 MiB is taken; each chunk taken credits its peer.
TEST(SnapshotDownload, ASnapshotAnnouncedOverTheMemoryBoundIsRefused) {
  for (const uint32_t total : {128u, 129u}) {
    SCOPED_TRACE(total);
    DownloadFixture f;
    f.hello(5, kCp + 200);
    f.chunk(5, 0, total, Bytes(2'097'152, 'x'));
    const bool refused = total * 2'097'152ull > kMaxDownloadBytes;
    EXPECT_EQ(f.logged(fmt::format("peer 5 offers a snapshot of up to {} bytes, more than the 268435456 this "
                                   "node takes; abandoning this download",
                                   total * 2'097'152ull)),
              refused);
    EXPECT_EQ(f.node->snapshot_download.has_value(), !refused);
    EXPECT_EQ(f.node->download_failures, refused ? 1u : 0u);
    EXPECT_EQ(f.wire.credited, refused ? std::vector<PeerId>{} : std::vector<PeerId>{5});
  }
}

// The snapshot file's text, padded after its JSON so that it takes three
// chunks of 65,536 bytes.
Bytes file_of(const store::Snapshot& s, size_t size) {
  std::string text = json::to_text(s);
  text.resize(size, ' ');
  return Bytes(text.begin(), text.end());
}

TEST(SnapshotDownload, ACompleteSnapshotIsAdoptedAndBlocksFollow) {
  DownloadFixture f;
  const Bytes file = file_of(f.snap, 2 * 65'536 + 100);
  f.hello(5, kCp);
  f.chunk(5, 0, 3, Bytes(file.begin(), file.begin() + 65'536));
  f.chunk(5, 1, 3, Bytes(file.begin() + 65'536, file.begin() + 131'072));
  f.chunk(5, 2, 3, Bytes(file.begin() + 131'072, file.end()));
  EXPECT_EQ(f.requests(), (std::vector<std::pair<PeerId, uint32_t>>{{5, 0}, {5, 1}, {5, 2}}));
  EXPECT_EQ(f.node->state.height, kCp);
  EXPECT_FALSE(f.node->snapshot_download);
  EXPECT_TRUE(f.logged("snapshot at height 1000 received in 3 chunks"));
  const Sent& last = f.wire.sent.back();
  ASSERT_TRUE(std::holds_alternative<GetBlocksMsg>(last.msg));
  EXPECT_EQ(std::get<GetBlocksMsg>(last.msg).from, kCp + 1);
  EXPECT_EQ(last.to, PeerId{5});
  // At the checkpoint now: hellos ask for blocks, not snapshots.
  f.wire.sent.clear();
  f.hello(6, kCp + 50);
  EXPECT_TRUE(f.requests().empty());
  EXPECT_EQ(f.wire.of<GetBlocksMsg>().size(), 1u);
}

TEST(SnapshotDownload, ACompleteButWrongSnapshotIsRejected) {
  DownloadFixture f;
  store::Snapshot wrong = f.snap;
  wrong.state.last_timestamp_ms += 1;
  f.hello(5, kCp);
  f.chunk(5, 0, 1, file_of(wrong, json::to_text(wrong).size()));
  EXPECT_TRUE(
      f.logged("rejected snapshot from peer 5: snapshot timestamp does not match the checkpointed block"));
  EXPECT_EQ(f.node->state.height, 0u);
  EXPECT_FALSE(f.node->snapshot_download);
  EXPECT_TRUE(f.wire.of<GetBlocksMsg>().empty());
}

TEST(SnapshotDownload, HellosStartAndReplaceIdleDownloads) {
  DownloadFixture f;
  f.node->state.height = 10;
  f.env.mono = 100'000;
  f.hello(1, 1200);
  f.env.mono += 10'000;
  f.hello(2, 1200);  // a young download runs on
  EXPECT_EQ(f.requests(), (std::vector<std::pair<PeerId, uint32_t>>{{1, 0}}));
  f.env.mono += 10'000;
  f.chunk(1, 0, 3, Bytes(65'536, 'x'));
  f.env.mono += 59'999;
  f.hello(2, 1200);
  EXPECT_EQ(f.node->snapshot_download->peer, PeerId{1});
  f.env.mono += 1;
  f.hello(2, 1200);  // idle a minute since the last chunk: start again there
  EXPECT_EQ(f.requests(), (std::vector<std::pair<PeerId, uint32_t>>{{1, 0}, {1, 1}, {2, 0}}));
  EXPECT_EQ(f.node->snapshot_download->peer, PeerId{2});
  EXPECT_EQ(f.node->snapshot_download->received, 0u);
  EXPECT_TRUE(f.node->snapshot_download->assembled.empty());
  // A peer below the checkpoint is asked for blocks, as without one; one of
  // another chain only gets a warning.
  f.hello(3, 999);
  EXPECT_EQ(f.wire.of<GetBlocksMsg>().size(), 1u);
  f.node->on_msg(4, HelloMsg{"other", f.node->genesis_hex, 5000});
  EXPECT_TRUE(f.logged("peer 4 is on a different chain (other); ignoring it"));
  EXPECT_EQ(f.requests().size(), 3u);
}

// Peers keep only their newest snapshots: the checkpoint's may be served
// nowhere any more. After three downloads that failed or stalled, the node
// catches up block by block (each block checked against its certificate,
// the checkpoint's block against the checkpoint) instead of asking for
// ever.
TEST(SnapshotDownload, FallsBackToBlocksAfterRepeatedFailures) {
  DownloadFixture f;
  f.env.now = f.st().last_timestamp_ms + 100 * f.st().params.unbonding_ms;  // stale, but below the checkpoint
  f.hello(5, kCp);
  f.chunk(5, 0, 2000, Bytes(10, 'x'));  // abandoned
  f.hello(5, kCp);
  f.chunk(5, 0, 1, Bytes(10, 'x'));  // complete, unreadable
  f.hello(5, kCp);
  EXPECT_EQ(f.requests().size(), 3u);
  EXPECT_TRUE(f.wire.of<GetBlocksMsg>().empty());
  f.env.mono += kDownloadIdleMs;
  f.hello(6, kCp);  // the third stalled
  EXPECT_FALSE(f.node->snapshot_download);
  EXPECT_EQ(f.requests().size(), 3u);
  ASSERT_EQ(f.wire.of<GetBlocksMsg>().size(), 1u);
  EXPECT_EQ(f.wire.sent.back().to, PeerId{6});
  EXPECT_TRUE(f.logged("snapshot download at height 1000 failed 3 times; catching up by blocks instead"));
  f.hello(7, kCp);
  EXPECT_EQ(f.wire.of<GetBlocksMsg>().size(), 2u);
  EXPECT_EQ(f.requests().size(), 3u);

  // The blocks that answer are followed although the head is stale.
  State scratch = f.st().clone();
  f.node->on_blocks(7, chain_after(f.ledger, scratch, f.keys, 2));
  EXPECT_EQ(f.node->state.height, 2u);
}

// A chunk asked for and never answered (the peer's serving permits were all
// busy, or the answer was lost on a full queue) is asked for again on the
// tick after kChunkAskAgainMs, instead of the download idling until it
// counts as failed a minute later.
TEST(SnapshotDownload, TheTickAsksAgainForAChunkThatDidNotCome) {
  DownloadFixture f;
  f.env.mono = 1000;
  f.hello(5, kCp);
  f.env.mono = 1000 + kChunkAskAgainMs - 1;
  f.node->sync_tick();
  EXPECT_EQ(f.requests(), (std::vector<std::pair<PeerId, uint32_t>>{{5, 0}}));
  f.env.mono = 1000 + kChunkAskAgainMs;
  f.node->sync_tick();
  EXPECT_EQ(f.requests(), (std::vector<std::pair<PeerId, uint32_t>>{{5, 0}, {5, 0}}));
  f.chunk(5, 0, 3, Bytes(65'536, 'x'));
  f.chunk(5, 0, 3, Bytes(65'536, 'x'));  // the answer to the first ask, late: ignored
  f.env.mono += kChunkAskAgainMs - 1;
  f.node->sync_tick();
  EXPECT_EQ(f.requests(), (std::vector<std::pair<PeerId, uint32_t>>{{5, 0}, {5, 0}, {5, 1}}));
  EXPECT_EQ(f.node->snapshot_download->received, 1u);
  EXPECT_FALSE(f.abandoned());
  EXPECT_TRUE(f.wire.of<GetBlocksMsg>().empty());
}

// A download idle for a minute fails on the tick, without waiting for a
// hello, and the next one starts from the next peer known to be at the
// checkpoint; after the third failure the tick catches up by blocks.
TEST(SnapshotDownload, TheTickRetiresAnIdleDownloadAndTriesTheNextPeer) {
  DownloadFixture f;
  std::vector<std::pair<uint64_t, PeerId>> starts;  // (second, peer) of each request for chunk 0
  std::vector<std::pair<uint64_t, PeerId>> blocks;  // (second, peer) of each get_blocks
  for (uint64_t sec = 0; sec <= 200 && blocks.empty(); ++sec) {
    f.env.mono = sec * 1000;
    // Peers 5 and 6 at the checkpoint say hello every 20 s; neither sends a chunk.
    if (sec % 20 == 10 || sec == 0) {
      f.hello(5, kCp);
      f.hello(6, kCp + 10);
    }
    f.node->sync_tick();
    for (const Sent& s : f.wire.sent)
      if (const auto* g = std::get_if<GetSnapshotChunkMsg>(&s.msg)) {
        EXPECT_EQ(g->index, 0u);
        if (starts.empty() || starts.back().second != *s.to) starts.emplace_back(sec, *s.to);
      } else if (std::holds_alternative<GetBlocksMsg>(s.msg)) {
        blocks.emplace_back(sec, *s.to);
      }
    f.wire.sent.clear();
  }
  EXPECT_EQ(starts, (std::vector<std::pair<uint64_t, PeerId>>{{0, 5}, {60, 6}, {120, 5}}));
  EXPECT_EQ(blocks, (std::vector<std::pair<uint64_t, PeerId>>{{180, 6}}));
  EXPECT_TRUE(f.logged("snapshot download at height 1000 failed 3 times; catching up by blocks instead"));
}

}  // namespace
}  // namespace qvl::nodetest
