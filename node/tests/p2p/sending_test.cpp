// The peer registry and sending: queue limits, silent drops, broadcasts.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "harness.h"

namespace qvl::p2p::test {
namespace {

// A frame of exactly n bytes (length bytes included).
Frame frame_of_size(size_t n) {
  std::string pad(n - 4 - 30, 'x');
  std::string json = R"({"msg":"hello","chain_id":")" + pad + "\"}";
  json.resize(n - 4, ' ');
  auto buf = std::make_shared_for_overwrite<uint8_t[]>(n);
  uint32_t len = static_cast<uint32_t>(n - 4);
  buf[0] = static_cast<uint8_t>(len >> 24);
  buf[1] = static_cast<uint8_t>(len >> 16);
  buf[2] = static_cast<uint8_t>(len >> 8);
  buf[3] = static_cast<uint8_t>(len);
  std::memcpy(buf.get() + 4, json.data(), json.size());
  return Frame::adopt(std::move(buf), n);
}

TEST(PeerQueue, LimitsAreInclusiveAndDropsLeaveTheCountAlone) {
  LogCapture logs;
  asio::io_context io;
  struct Case {
    const char* name;
    uint64_t queued;  // bytes counted as queued before the push
    size_t frame;
    uint64_t limit;
    bool kept;
    const char* log;  // the line a drop writes, if any
  };
  const Case cases[] = {
      {"exactly at the limit", kQueueLimit - 1000, 1000, kQueueLimit, true, nullptr},
      {"one byte over", kQueueLimit - 999, 1000, kQueueLimit, false,
       "peer p is not reading; dropping a message"},
      {"a snapshot over 288 MiB", kSnapshotQueueLimit - 999, 1000, kSnapshotQueueLimit, false,
       "cannot queue a 1000-byte snapshot for peer p; it will not be able to state-sync from us"},
      {"saturating count", UINT64_MAX - 10, 1000, kQueueLimit, false,
       "peer p is not reading; dropping a message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerQueue q(io.get_executor());
    q.queued_bytes = c.queued;
    size_t lines = logs.lines().size();
    q.push_limit(frame_of_size(c.frame), c.limit, "p");
    std::vector<Frame> out;
    q.pop_some(out, 1 << 30);
    EXPECT_EQ(out.size(), c.kept ? 1u : 0u);
    EXPECT_EQ(q.queued_bytes.load(), c.queued + (c.kept ? c.frame : 0));
    if (c.log) {
      ASSERT_EQ(logs.lines().size(), lines + 1);
      EXPECT_EQ(logs.lines().back().second, c.log);
      EXPECT_EQ(logs.lines().back().first, c.limit > kQueueLimit ? spdlog::level::err : spdlog::level::debug);
    } else {
      EXPECT_EQ(logs.lines().size(), lines);
    }
  }
}

TEST(PeerQueue, AFullOrClosedQueueDropsSilently) {
  LogCapture logs;
  asio::io_context io;
  PeerQueue q(io.get_executor());
  Frame f = encode(Msg::GetBlocks{1});
  for (size_t i = 0; i < kPeerQueueFrames; ++i) q.push_limit(f, kQueueLimit, "p");
  const uint64_t full = q.queued_bytes.load();
  EXPECT_EQ(full, kPeerQueueFrames * f.size());
  q.push_limit(f, kQueueLimit, "p");
  EXPECT_EQ(q.queued_bytes.load(), full);
  EXPECT_EQ(f.use_count(), static_cast<long>(kPeerQueueFrames) + 1);  // references, not copies
  EXPECT_TRUE(logs.lines().empty());

  // Written frames lower the count, never below zero.
  q.release(full + 100);
  EXPECT_EQ(q.queued_bytes.load(), 0u);
  q.close();
  q.push_limit(f, kQueueLimit, "p");
  EXPECT_EQ(q.queued_bytes.load(), 0u);
  EXPECT_TRUE(logs.lines().empty());
}

// A batch queues what push_limit would have, frame by frame (the peer's
// own frames left out, one over the limit dropped while a later one that
// fits is kept), and wakes the writer once, only when the queue was empty.
TEST(PeerQueue, ABatchQueuesLikeSinglePushesWithOneWakeUp) {
  LogCapture logs;
  asio::io_context io;
  PeerQueue q(io.get_executor());
  constexpr PeerId kSelf = 3;
  const Frame small = frame_of_size(100), big = frame_of_size(1000);
  q.queued_bytes = kQueueLimit - 1500;
  const std::vector<Relay> batch = {
      {small, std::nullopt}, {big, kSelf}, {big, PeerId{4}}, {big, std::nullopt}, {small, PeerId{4}}};
  q.push_batch(batch, kSelf, kQueueLimit, "p");
  EXPECT_TRUE(q.ready().take());
  EXPECT_FALSE(q.ready().take());
  std::vector<Frame> out;
  q.pop_some(out, 1 << 30);
  EXPECT_EQ(out, (std::vector<Frame>{small, big, small}));
  EXPECT_EQ(q.queued_bytes.load(), kQueueLimit - 1500 + 1200);
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines().back().second, "peer p is not reading; dropping 1 messages");

  // Into a queue that already holds frames: no second wake-up.
  q.queued_bytes = 0;
  q.push_batch({{small, std::nullopt}}, kSelf, kQueueLimit, "p");
  EXPECT_TRUE(q.ready().take());
  q.push_batch({{small, std::nullopt}, {big, std::nullopt}}, kSelf, kQueueLimit, "p");
  EXPECT_FALSE(q.ready().take());
  // Nothing for this peer: no wake-up either.
  out.clear();
  q.pop_some(out, 1 << 30);
  EXPECT_EQ(out.size(), 3u);
  q.push_batch({{small, kSelf}}, kSelf, kQueueLimit, "p");
  EXPECT_FALSE(q.ready().take());

  // Full by frames or closed: dropped silently, the count left alone.
  q.release(q.queued_bytes.load());
  for (size_t i = 0; i + 1 < kPeerQueueFrames; ++i) q.push_limit(small, kQueueLimit, "p");
  const size_t lines = logs.lines().size();
  q.push_batch({{small, std::nullopt}, {small, std::nullopt}}, kSelf, kQueueLimit, "p");
  EXPECT_EQ(q.queued_bytes.load(), kPeerQueueFrames * small.size());
  // Closing drops what waits, and its count with it.
  q.close();
  EXPECT_EQ(q.queued_bytes.load(), 0u);
  q.push_batch({{small, std::nullopt}}, kSelf, kQueueLimit, "p");
  EXPECT_EQ(q.queued_bytes.load(), 0u);
  EXPECT_EQ(logs.lines().size(), lines);
}

// The queues of untrusted peers count into one budget besides their own
// limits: a frame that would pass it is dropped, whichever queue it is for;
// written, dropped and closed frames give their bytes back; a trusted
// peer's queue is not counted.
TEST(PeerQueue, UntrustedQueuesShareOneBudget) {
  LogCapture logs;
  asio::io_context io;
  auto budget = std::make_shared<SendBudget>(2500);
  PeerQueue a(io.get_executor(), budget), b(io.get_executor(), budget), trusted(io.get_executor());
  const Frame f = frame_of_size(1000);
  a.push_limit(f, kQueueLimit, "a");
  b.push_limit(f, kQueueLimit, "b");
  EXPECT_EQ(budget->queued.load(), 2000u);
  b.push_limit(f, kQueueLimit, "b");  // 3000 > 2500
  EXPECT_EQ(b.queued_bytes.load(), 1000u);
  EXPECT_EQ(logs.lines().back().second, "peer b is not reading; dropping a message");
  for (int i = 0; i < 5; ++i) trusted.push_limit(f, kQueueLimit, "t");
  EXPECT_EQ(trusted.queued_bytes.load(), 5000u);
  EXPECT_EQ(budget->queued.load(), 2000u);
  // Room held for an answer counts like a frame; our hello may pass it.
  EXPECT_EQ(a.hold(600, kQueueLimit), PeerQueue::Hold::over_shared);
  EXPECT_EQ(a.hold(500, kQueueLimit), PeerQueue::Hold::held);
  EXPECT_EQ(a.hold(100, kQueueLimit, true), PeerQueue::Hold::held);
  EXPECT_EQ(budget->queued.load(), 2600u);
  a.release(600);
  // a's frame written, b closed with its frame waiting: all given back.
  std::vector<Frame> out;
  a.pop_some(out, 1 << 30);
  a.release(out[0].size());
  b.close();
  EXPECT_EQ(budget->queued.load(), 0u);
  EXPECT_EQ(a.queued_bytes.load() + b.queued_bytes.load(), 0u);
}

struct ThreePeers : ::testing::Test {
  // Declared first so that it outlives the io threads that log into it.
  LogCapture logs;
  IoThread io;
  Node node{io.ex()};
  ScriptedPeer peers[3];
  PeerId ids[3] = {};
  void SetUp() override {
    ASSERT_TRUE(node.listen().ok());
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(peers[i].connect(node.port()));
      ASSERT_TRUE(peers[i].read_frame());  // our hello
      peers[i].send(test_hello());
      auto m = node.next();
      ASSERT_TRUE(m);
      ids[i] = m->from;
    }
  }
  void TearDown() override { node.net->stop(); }
};

TEST_F(ThreePeers, BroadcastExceptLeavesOneOut) {
  EXPECT_EQ(ids[0], 1u);  // ids start at 1
  node.net->broadcast_except(Msg::GetBlocks{5}, ids[1]);
  node.net->broadcast_except(Msg::GetBlocks{6}, std::nullopt);
  node.net->broadcast_except(Msg::GetBlocks{7}, PeerId{999});  // not connected: all get it
  const std::string five = R"({"msg":"get_blocks","from":5})";
  const std::string six = R"({"msg":"get_blocks","from":6})";
  const std::string seven = R"({"msg":"get_blocks","from":7})";
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    if (i != 1) {
      EXPECT_EQ(peers[i].read_frame().value_or(""), five);
    }
    EXPECT_EQ(peers[i].read_frame().value_or(""), six);
    EXPECT_EQ(peers[i].read_frame().value_or(""), seven);
  }
}

TEST_F(ThreePeers, ABatchReachesEveryPeerButEachFramesExceptionInOrder) {
  node.net->broadcast_frames({{encode(Msg::GetBlocks{5}), ids[1]},
                              {encode(Msg::GetBlocks{6}), std::nullopt},
                              {encode(Msg::GetBlocks{7}), ids[0]}});
  node.net->broadcast_frames({});
  node.net->broadcast_except(Msg::GetBlocks{8}, std::nullopt);
  const std::string five = R"({"msg":"get_blocks","from":5})";
  const std::string six = R"({"msg":"get_blocks","from":6})";
  const std::string seven = R"({"msg":"get_blocks","from":7})";
  const std::string eight = R"({"msg":"get_blocks","from":8})";
  const std::vector<std::string> want[3] = {
      {five, six, eight}, {six, seven, eight}, {five, six, seven, eight}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    for (const std::string& w : want[i]) EXPECT_EQ(peers[i].read_frame().value_or(""), w);
  }
}

TEST_F(ThreePeers, SendReachesOnePeerAndNothingElse) {
  const size_t before = logs.lines().size();
  node.net->send(ids[2], Msg::GetProposal{7, 1});
  node.net->send_frame(ids[2], encode(Msg::GetBlocks{9}));
  node.net->send(999, Msg::GetSnapshot{1});  // not connected: nothing, not even a log line
  EXPECT_EQ(peers[2].read_frame().value_or(""), R"({"msg":"get_proposal","height":7,"round":1})");
  EXPECT_EQ(peers[2].read_frame().value_or(""), R"({"msg":"get_blocks","from":9})");
  EXPECT_FALSE(peers[0].read_frame(100ms));
  EXPECT_EQ(logs.lines().size(), before);
  auto addrs = node.net->peer_addrs();
  EXPECT_EQ(addrs.size(), 3u);
  for (const auto& a : addrs) EXPECT_TRUE(a.starts_with("127.0.0.1:")) << a;
}

TEST_F(ThreePeers, SetHelloChangesWhatNewConnectionsHear) {
  node.net->set_hello(test_hello(42));
  EXPECT_EQ(node.net->identity().first, "test-chain");
  ScriptedPeer late;
  ASSERT_TRUE(late.connect(node.port()));
  auto first = late.read_frame();
  ASSERT_TRUE(first);
  EXPECT_NE(first->find(R"("height":42)"), std::string::npos) << *first;
  node.net->set_hello(Msg::GetBlocks{1});
  EXPECT_EQ(node.net->identity(), (std::pair<std::string, std::string>{}));
}

// Room for an answer is held only for a peer that reads what it is sent:
// one that leaves more than kReplyBacklog unread gets none, so an answer
// for it is never read from disk, until it reads again. A room counts in
// the untrusted peers' budget until the answer in it is written, or until
// it is dropped unused.
TEST_F(ThreePeers, AnswersGetRoomOnlyWhileThePeerReads) {
  {
    Room r = node.net->reserve(ids[0], 6 << 20);
    ASSERT_TRUE(r);
    EXPECT_GE(node.net->untrusted_queued(), 6u << 20);
  }
  EXPECT_TRUE(eventually([&] { return node.net->untrusted_queued() == 0; }));
  EXPECT_FALSE(node.net->reserve(999, 10)) << "no such peer";

  // Peer 0 stops reading; 24 MiB for it, more than its socket takes.
  const Frame big = frame_of_size(3 << 20);
  for (int i = 0; i < 8; ++i) node.net->send_frame(ids[0], big);
  EXPECT_TRUE(eventually([&] { return !node.net->reserve(ids[0], 1000); }));
  EXPECT_GT(node.net->untrusted_queued(), kReplyBacklog);

  // Another peer still gets its answer through a room.
  Room r1 = node.net->reserve(ids[1], 6 << 20);
  ASSERT_TRUE(r1);
  node.net->send_in_room(ids[1], encode(Msg::GetBlocks{11}), r1);
  EXPECT_EQ(peers[1].read_frame().value_or(""), R"({"msg":"get_blocks","from":11})");
  node.net->send_in_room(ids[1], encode(Msg::GetBlocks{12}), r1);  // a room is used once
  EXPECT_FALSE(peers[1].read_frame(200ms));

  // Peer 0 reads again: room for it once its backlog is written.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(peers[0].read_frame(10000ms));
  EXPECT_TRUE(eventually([&] { return node.net->reserve(ids[0], 1000) != nullptr; }));
  r1.reset();
  EXPECT_TRUE(eventually([&] { return node.net->untrusted_queued() == 0; }));
}

// A stranger that takes none of what it is sent for the write stall limit
// is closed, so that what waits for it goes back to the strangers' budget;
// one that reads slowly is not, nor is a trusted peer that stops.
TEST(Stall, AStrangerThatStopsReadingIsClosed) {
  LogCapture logs;
  IoThread io;
  NetConfig cfg;
  cfg.write_stall = 600ms;
  Node node(io.ex(), cfg);
  node.net->admission().trust(asio::ip::make_address("127.0.0.2"));
  ASSERT_TRUE(node.listen().ok());
  ScriptedPeer stranger, trusted;
  ASSERT_TRUE(stranger.connect(node.port(), "127.0.0.1", "127.0.7.1"));
  ASSERT_TRUE(trusted.connect(node.port(), "127.0.0.1", "127.0.0.2"));
  PeerId ids[2] = {};
  for (int i = 0; i < 2; ++i) {
    ScriptedPeer& p = i == 0 ? stranger : trusted;
    ASSERT_TRUE(p.read_frame());
    p.send(test_hello());
    auto m = node.next();
    ASSERT_TRUE(m);
    ids[i] = m->from;
  }
  // More than both sockets take, for each; neither reads.
  const Frame big = frame_of_size(3 << 20);
  for (int i = 0; i < 8; ++i) {
    node.net->send_frame(ids[0], big);
    node.net->send_frame(ids[1], big);
  }
  EXPECT_TRUE(logs.wait_for(fmt::format(
      "inbound peer 127.0.7.1:{} closed: not reading what it is sent for 0 s", stranger.local_port())));
  EXPECT_TRUE(eventually([&] { return node.net->untrusted_queued() == 0; }));
  EXPECT_EQ(node.net->peer_count(), 1u);
  // The trusted peer reads now, after the limit: all of it comes.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(trusted.read_frame(10000ms)) << i;
  node.net->stop();
}

}  // namespace
}  // namespace qvl::p2p::test
