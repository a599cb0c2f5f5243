// Hostile peers are charged, banned and cut off while an honest peer keeps
// being served, and memory stays bounded.
#include <gtest/gtest.h>

#include <fstream>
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
      {"garbage after the hello", "127.0.1.2", [&](ScriptedPeer& p) {
         p.send(test_hello());
         p.send_raw(garbage);
       }},
      {"frames over every limit", "127.0.1.3", [&](ScriptedPeer& p) {
         p.send(test_hello());
         static int k = 0;
         const char* tags[] = {"hello", "vote", "tx", "proposal", "get_blocks", "snapshot", "zzz"};
         p.send_raw(be32(9000000) + R"({"msg":")" + tags[k++ % 7] + "\"");
       }},
      {"a flood of valid-looking messages", "127.0.1.4", [&](ScriptedPeer& p) {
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
  EXPECT_TRUE(logs.wait_for("127.0.1.6:" + std::to_string(slow_after.local_port()) + " closed: no useful message"));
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

}  // namespace
}  // namespace qvl::p2p::test
