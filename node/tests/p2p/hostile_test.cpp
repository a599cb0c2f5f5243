// Hostile peers are charged, banned and cut off while an honest peer keeps
// being served, and memory stays bounded.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>

#include "harness.h"

namespace qvl::p2p::test {
namespace {

size_t rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  }
  return 0;
}

TEST(Hostile, PeersAreBannedWhileAnHonestOneIsServed) {
  LogCapture logs;
  IoThread io(2);
  NetConfig cfg;
  cfg.hello_timeout = 1000ms;
  cfg.idle_timeout = 2000ms;
  Node node(io.ex(), cfg);
  ASSERT_TRUE(node.listen().ok());
  const size_t rss_before = rss_kib();

  // The honest peer: a real Net that dials in and sends a steady stream.
  Node honest(io.ex());
  honest.net->dial_forever("127.0.0.1:" + std::to_string(node.port()));
  auto hello_at_honest = honest.next();
  ASSERT_TRUE(hello_at_honest);
  const PeerId node_id = hello_at_honest->from;
  std::atomic<bool> stop_honest{false};
  std::thread honest_sender([&] {
    for (uint64_t i = 0; !stop_honest; ++i) {
      honest.net->send(node_id, Msg::GetBlocks{i});
      std::this_thread::sleep_for(2ms);
    }
  });
  // The node's consumer: counts what the honest peer delivered.
  std::atomic<uint64_t> honest_seen{0};
  PeerId honest_id = 0;
  std::thread consumer([&] {
    while (auto m = node.inbox->pop_for(500ms)) {
      if (m->msg.is<Msg::Hello>() && m->msg.get_if<Msg::Hello>()->height == 1 && honest_id == 0) {
        honest_id = m->from;
      }
      if (m->from == honest_id && m->msg.is<Msg::GetBlocks>()) ++honest_seen;
    }
  });

  std::mt19937 rng(7);
  std::string garbage(3000, '\0');
  for (auto& ch : garbage) ch = static_cast<char>(rng());
  std::string bad_vote = frame_bytes(R"({"msg":"vote","vote":{}})");
  std::string flood;
  for (int i = 0; i < 200; ++i) flood += bad_vote;

  struct Attack {
    const char* name;
    const char* from;
    std::function<void(ScriptedPeer&)> act;
  };
  const std::vector<Attack> attacks = {
      {"garbage", "127.0.1.1", [&](ScriptedPeer& p) { p.send_raw(be32(100) + garbage.substr(0, 100)); }},
      {"garbage after the hello", "127.0.1.2",
       [&](ScriptedPeer& p) {
         p.send(test_hello());
         p.send_raw(garbage);
       }},
      {"frames over every limit", "127.0.1.3",
       [&](ScriptedPeer& p) {
         p.send(test_hello());
         static int k = 0;
         const char* tags[] = {"hello", "vote", "tx", "proposal", "get_blocks", "snapshot", "zzz"};
         p.send_raw(be32(9000000) + R"({"msg":")" + tags[k++ % 7] + "\"");
       }},
      {"a flood of valid-looking messages", "127.0.1.4",
       [&](ScriptedPeer& p) {
         p.send(test_hello());
         p.send_raw(flood);
       }},
  };
  for (const auto& a : attacks) {
    SCOPED_TRACE(a.name);
    int rounds = 0;
    while (!node.net->admission().banned(asio::ip::make_address(a.from))) {
      ASSERT_LT(++rounds, 10) << "never banned";
      ScriptedPeer p;
      ASSERT_TRUE(p.connect(node.port(), "127.0.0.1", a.from));
      ASSERT_TRUE(p.read_frame());
      a.act(p);
      EXPECT_TRUE(p.closed_within(5000ms));
      std::this_thread::sleep_for(20ms);  // the charge lands as the task ends
    }
    // Banned: the next attempt gets no byte.
    ScriptedPeer p;
    ASSERT_TRUE(p.connect(node.port(), "127.0.0.1", a.from));
    EXPECT_EQ(p.bytes_until_close(3000ms), std::optional<size_t>(0));
  }

  // One byte a second: never a whole hello, closed when its time is up;
  // the idle limit does the same after the hello.
  ScriptedPeer slow, slow_after;
  ASSERT_TRUE(slow.connect(node.port(), "127.0.0.1", "127.0.1.5"));
  ASSERT_TRUE(slow_after.connect(node.port(), "127.0.0.1", "127.0.1.6"));
  slow_after.send(test_hello());
  std::string h = frame_bytes(encode(test_hello()).json());
  std::string later = frame_bytes(R"({"msg":"get_blocks","from":1})");
  auto start = std::chrono::steady_clock::now();
  bool slow_closed = false, after_closed = false;
  for (size_t i = 0; i < h.size() && !(slow_closed && after_closed); ++i) {
    slow.send_raw(h.substr(i, 1));
    slow_after.send_raw(later.substr(i % later.size(), 1));
    std::this_thread::sleep_for(250ms);
    if (!slow_closed) slow_closed = logs.count("127.0.1.5") > 0;
    if (!after_closed) after_closed = logs.count("127.0.1.6") > 0;
  }
  EXPECT_TRUE(logs.wait_for("127.0.1.5:" + std::to_string(slow.local_port()) + " closed: no hello"));
  EXPECT_TRUE(
      logs.wait_for("127.0.1.6:" + std::to_string(slow_after.local_port()) + " closed: no useful message"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5000ms);

  // The honest peer was served throughout and is still connected.
  const uint64_t seen_during = honest_seen.load();
  EXPECT_GT(seen_during, 100u);
  EXPECT_TRUE(eventually([&] { return honest_seen.load() > seen_during + 50; }, 5s, 2ms));
  EXPECT_EQ(node.net->peer_count(), 1u);
  for (const auto& [lvl, t] : logs.lines()) {
    if (t.find("closed: ") != std::string::npos) {
      EXPECT_NE(t.find("127.0.1."), std::string::npos) << t;
    }
  }

  // Memory stays bounded: hostile frames were refused before being buffered.
  EXPECT_LT(rss_kib(), rss_before + 64 * 1024);

  stop_honest = true;
  honest_sender.join();
  node.net->stop();
  honest.net->stop();
  node.inbox->close();
  consumer.join();
}

// A trusted connection carries all of its side's gossip, one frame per
// transaction: its message allowance is ten times a stranger's. 4,000
// frames at once take a stranger (burst 2,000, then 500 a second) at
// least 4 s; a trusted peer's are read at once.
TEST(Hostile, ATrustedPeerMaySendTenTimesAStrangersMessages) {
  IoThread io(2);
  Node node(io.ex());
  node.net->admission().trust(asio::ip::make_address("127.0.0.1"));
  ASSERT_TRUE(node.listen().ok());

  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  std::map<PeerId, size_t> seen;
  std::thread consumer([&] {
    while (!node.inbox->closed()) {
      auto m = node.inbox->pop_for(100ms);
      if (!m || !m->msg.is<Msg::GetBlocks>()) continue;
      std::lock_guard lk(mu);
      ++seen[m->from];
    }
  });
  const auto count = [&] {
    std::lock_guard lk(mu);
    size_t all = 0;
    for (const auto& [_, n] : seen) all += n;
    return all;
  };

  constexpr size_t kFrames = 4000;
  std::string burst;
  for (size_t i = 0; i < kFrames; ++i)
    burst += frame_bytes(R"({"msg":"get_blocks","from":)" + std::to_string(i) + "}");
  struct Case {
    const char* from;
    bool trusted;
  };
  for (const Case& c : {Case{"127.0.0.1", true}, Case{"127.0.4.1", false}}) {
    SCOPED_TRACE(c.from);
    const size_t before = count();
    ScriptedPeer p;
    ASSERT_TRUE(p.connect(node.port(), "127.0.0.1", c.from));
    ASSERT_TRUE(p.read_frame());
    p.send(test_hello());
    const auto sent = Clock::now();
    p.send_raw(burst);
    ASSERT_TRUE(eventually([&] { return count() == before + kFrames; }, 15000ms));
    const auto took = Clock::now() - sent;
    if (c.trusted) {
      EXPECT_LT(took, 3000ms);
    } else {
      EXPECT_GT(took, 3500ms);
    }
  }

  node.net->stop();
  node.inbox->close();
  consumer.join();
}

// Strangers who use up the read budget shared by all untrusted connections
// take turns at it one frame at a time, sleeps included. A trusted peer's
// message must not wait there at all, or a few large frames from anyone
// would hold back the validators' votes; a stranger's small frame waits for
// the large frame in its turn, not for every large one queued (they are
// paid for before they are read, with the small ones that waited going
// between them).
TEST(Hostile, StrangersDrainingTheSharedBudgetDelayNeitherATrustedPeerNorASmallFrame) {
  IoThread io(2);
  NetConfig cfg;
  cfg.byte_rate = cfg.byte_burst = 1e12;  // only the shared budget limits here
  cfg.shared_byte_rate = 4 << 20;
  cfg.shared_byte_burst = 1 << 20;
  Node node(io.ex(), cfg);
  node.net->admission().trust(asio::ip::make_address("127.0.0.1"));
  ASSERT_TRUE(node.listen().ok());

  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  std::vector<Clock::time_point> large_at;
  std::optional<Clock::time_point> trusted_at, small_at;
  std::thread consumer([&] {
    while (!node.inbox->closed()) {
      auto m = node.inbox->pop_for(100ms);
      if (!m) continue;
      std::lock_guard lk(mu);
      if (m->msg.is<Msg::Blocks>()) large_at.push_back(Clock::now());
      if (const auto* g = m->msg.get_if<Msg::GetBlocks>(); g && g->from == 7777) trusted_at = Clock::now();
      if (const auto* g = m->msg.get_if<Msg::GetBlocks>(); g && g->from == 8888) small_at = Clock::now();
    }
  });

  // Four strangers send 4 MiB each (harmless empty block lists, padded):
  // 16 MiB against 1 MiB of burst and 4 MiB/s, so the last is read about
  // 3.75 s after the first.
  std::string pad(4 << 20, 'b');
  const std::string large = frame_bytes(R"({"msg":"blocks","blocks":[],"pad":")" + pad + "\"}");
  const auto start = Clock::now();
  std::vector<std::unique_ptr<ScriptedPeer>> strangers;
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i) {
    auto p = std::make_unique<ScriptedPeer>();
    ASSERT_TRUE(p->connect(node.port(), "127.0.0.1", "127.0.3." + std::to_string(i + 1)));
    ASSERT_TRUE(p->read_frame());
    p->send(test_hello());
    senders.emplace_back([&large, q = p.get()] { q->send_raw(large); });
    strangers.push_back(std::move(p));
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return !large_at.empty();
  }));

  // Now the budget is in debt and the other strangers wait for it.
  ScriptedPeer trusted, small;
  ASSERT_TRUE(trusted.connect(node.port(), "127.0.0.1", "127.0.0.1"));
  ASSERT_TRUE(small.connect(node.port(), "127.0.0.1", "127.0.6.1"));
  ASSERT_TRUE(trusted.read_frame());
  ASSERT_TRUE(small.read_frame());
  trusted.send(test_hello());
  small.send(test_hello());
  const auto sent = Clock::now();
  trusted.send(Msg::GetBlocks{7777});
  small.send(Msg::GetBlocks{8888});
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lk(mu);
        return trusted_at && small_at && large_at.size() == 4;
      },
      10000ms));
  {
    std::lock_guard lk(mu);
    EXPECT_LT(*trusted_at - sent, 500ms);
    EXPECT_LT(*trusted_at, large_at.back());
    // At most the large frame in its turn went before the small one.
    size_t before = 0;
    for (const auto& t : large_at) before += t < *small_at;
    EXPECT_LE(before, 2u);
    EXPECT_LT(*small_at, large_at.back());
    // The strangers are still held to the shared budget.
    EXPECT_GT(large_at.back() - start, 2000ms);
  }

  for (auto& t : senders) t.join();
  node.net->stop();
  node.inbox->close();
  consumer.join();
}

}  // namespace
}  // namespace qvl::p2p::test
