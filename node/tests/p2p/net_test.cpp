// Two real Nets over loopback, and the Inbox between the network and the node.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "harness.h"
#include "p2p/net.h"

namespace qvl::p2p::test {
namespace {

TEST(TwoNets, ExchangeHellosThenTenThousandMessagesInOrder) {
  IoThread io(2);
  // 10,000 messages take 16 s at the protocol's 500 a second (after a burst
  // of 2000); the rate is lifted here, the bucket has tests of its own.
  NetConfig fast;
  fast.message_rate = 1e6;
  fast.listen = "127.0.0.1:0";
  Node a(io.ex(), fast);
  ASSERT_TRUE(a.net->start().ok());
  fast.listen.clear();
  fast.peers = {"127.0.0.1:" + std::to_string(a.port())};
  Node b(io.ex(), fast, test_hello(7));
  ASSERT_TRUE(b.net->start().ok());
  // The configured peer is trusted before anything connects.
  EXPECT_TRUE(b.net->admission().is_trusted(asio::ip::make_address("127.0.0.1")));

  // Each side first hears the other's hello.
  auto at_a = a.next();
  auto at_b = b.next();
  ASSERT_TRUE(at_a && at_b);
  ASSERT_TRUE(at_a->msg.is<Msg::Hello>());
  EXPECT_EQ(at_a->msg.get_if<Msg::Hello>()->height, 7u);
  ASSERT_TRUE(at_b->msg.is<Msg::Hello>());
  EXPECT_EQ(at_b->msg.get_if<Msg::Hello>()->height, 1u);
  ASSERT_TRUE(eventually([&] { return a.net->peer_count() == 1 && b.net->peer_count() == 1; }, 5s, 2ms));
  EXPECT_EQ(b.net->peer_addrs(), std::vector<std::string>{"127.0.0.1:" + std::to_string(a.port())});

  // b sends 10,000 messages to a; a must get them all, in order, from b's id.
  const PeerId a_in_b = at_b->from;
  constexpr uint64_t kCount = 10000;
  // The peer queue holds 4096 frames and a sender that outruns the writer
  // loses frames by design, so this one keeps at most 2048 unread by a,
  // however slow the machine.
  std::atomic<uint64_t> received{0};
  std::atomic<bool> quit{false};
  std::thread sender([&] {
    for (uint64_t i = 0; i < kCount && !quit; ++i) {
      while (i - received.load() >= 2048 && !quit) std::this_thread::sleep_for(1ms);
      b.net->send(a_in_b, Msg::GetBlocks{i});
    }
  });
  // Joined on every way out, a failed assertion's included.
  struct Join {
    std::atomic<bool>& quit;
    std::thread& t;
    ~Join() {
      quit = true;
      t.join();
    }
  } join{quit, sender};
  uint64_t expect = 0;
  PeerId from = 0;
  while (expect < kCount) {
    auto m = a.next(10000ms);
    ASSERT_TRUE(m) << "stalled at " << expect;
    const auto* g = m->msg.get_if<Msg::GetBlocks>();
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->from, expect);
    if (from == 0) from = m->from;
    ASSERT_EQ(m->from, from);
    received = ++expect;
  }
  a.net->stop();
  b.net->stop();
}

TEST(Inbox, BoundedFifoThatCloses) {
  Inbox box(2);
  EXPECT_TRUE(box.try_push(Inbound{1, Msg::GetBlocks{1}}));
  EXPECT_TRUE(box.try_push(Inbound{1, Msg::GetBlocks{2}}));
  Inbound third{1, Msg::GetBlocks{3}};
  EXPECT_FALSE(box.try_push(third));
  EXPECT_TRUE(third.msg.is<Msg::GetBlocks>());  // left untouched for a retry

  int woken = 0;
  box.when_room([&] { ++woken; });
  EXPECT_EQ(woken, 0);
  auto first = box.try_pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->msg.get_if<Msg::GetBlocks>()->from, 1u);
  EXPECT_EQ(woken, 1);
  box.when_room([&] { ++woken; });  // room now: called at once
  EXPECT_EQ(woken, 2);

  std::thread blocked([&] { EXPECT_TRUE(box.push(Inbound{2, Msg::GetBlocks{4}})); });
  std::this_thread::sleep_for(10ms);
  blocked.join();  // there was room for one
  std::thread waits([&] { EXPECT_FALSE(box.push(Inbound{2, Msg::GetBlocks{5}})); });
  std::this_thread::sleep_for(20ms);
  box.close();
  waits.join();
  EXPECT_FALSE(box.try_push(Inbound{3, Msg::GetBlocks{6}}));
  // What was queued can still be read, in order.
  EXPECT_EQ(box.try_pop()->msg.get_if<Msg::GetBlocks>()->from, 2u);
  EXPECT_EQ(box.try_pop()->msg.get_if<Msg::GetBlocks>()->from, 4u);
  EXPECT_FALSE(box.pop_for(1ms));
}

// A batch takes what is queued, up to its size, in order, and makes room for
// a parked producer once; a consumer waiting for it is woken by a push.
TEST(Inbox, PopSomeTakesABurstAtOnce) {
  Inbox box(3);
  for (uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE(box.try_push(Inbound{1, Msg::GetBlocks{i}}));
  int woken = 0;
  box.when_room([&] { ++woken; });
  std::vector<Inbound> got;
  EXPECT_EQ(box.pop_some(2, 1ms, &got), 2u);
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(box.pop_some(8, 1ms, &got), 1u);
  ASSERT_EQ(got.size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(got[i].msg.get_if<Msg::GetBlocks>()->from, i + 1);
  EXPECT_EQ(box.pop_some(8, 1ms, &got), 0u) << "nothing came in time";

  std::thread consumer([&] { EXPECT_EQ(box.pop_some(8, 5000ms, &got), 1u); });
  std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(box.try_push(Inbound{2, Msg::GetBlocks{9}}));
  consumer.join();
  EXPECT_EQ(got.back().msg.get_if<Msg::GetBlocks>()->from, 9u);
  box.close();
  EXPECT_EQ(box.pop_some(8, 5000ms, &got), 0u) << "closed and empty: at once";
}

// A run of messages goes in while there is room, in order, with one call
// of the push callback; what did not fit is left for a retry.
TEST(Inbox, PushSomeTakesWhatFitsWithOneNotice) {
  Inbox box(3);
  int notices = 0;
  box.on_push([&] { ++notices; });
  ASSERT_TRUE(box.try_push(Inbound{1, Msg::GetBlocks{1}}));
  std::vector<Inbound> ms;
  for (uint64_t i = 2; i <= 5; ++i) ms.push_back(Inbound{1, Msg::GetBlocks{i}});
  EXPECT_EQ(box.try_push_some(ms, 1), 2u);  // from the second: 3 and 4 fit
  EXPECT_EQ(notices, 2);
  EXPECT_EQ(box.try_push_some(ms, 3), 0u);  // full
  EXPECT_EQ(notices, 2);
  EXPECT_EQ(ms[3].msg.get_if<Msg::GetBlocks>()->from, 5u);  // left as it was
  std::vector<Inbound> got;
  EXPECT_EQ(box.pop_some(8, 1ms, &got), 3u);
  ASSERT_EQ(got.size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(got[i].msg.get_if<Msg::GetBlocks>()->from, i == 0 ? 1 : i + 2);
  EXPECT_EQ(box.try_push_some(ms, ms.size()), 0u);  // nothing to push
  box.close();
  EXPECT_EQ(box.try_push_some(ms, 3), 0u);
  EXPECT_EQ(notices, 2);
}

}  // namespace
}  // namespace qvl::p2p::test
