// What the node says while it waits: the idle line once per height, the
// quorum warning every 10 s while the validators it hears from weigh two
// thirds or less.
#include <gtest/gtest.h>

#include "fixture.h"
#include "node/wait_notices.h"

namespace qvl::nodetest {
namespace {

size_t count(const NodeFixture& f, LogLevel level, std::string_view prefix) {
  size_t n = 0;
  for (const Logged& l : f.logs)
    if (l.level == level && l.line.starts_with(prefix)) ++n;
  return n;
}

TEST(WaitNotices, LineTexts) {
  // 2026-12-17T04:49:43Z, 2.2 s ahead.
  EXPECT_EQ(WaitNotices::idle_line(1'797'482'983'000, 1'797'482'980'800),
            "no transactions; the next empty block at 2026-12-17T04:49:43Z (in 3 s)");
  EXPECT_EQ(WaitNotices::idle_line(1000, 5000),
            "no transactions; the next empty block at 1970-01-01T00:00:01Z (in 0 s)");
  EXPECT_EQ(WaitNotices::quorum_line(1, 4, 10, 40),
            "waiting for validators: 1 of 4 seen (25% of the weight), a block needs more than two thirds");
  EXPECT_EQ(WaitNotices::quorum_line(2, 3, 2, 3),
            "waiting for validators: 2 of 3 seen (66% of the weight), a block needs more than two thirds");
}

TEST(WaitNotices, IdleOncePerHeightAndNotWhileThereIsWork) {
  NodeFixture f(4, 0);
  WaitNotices w;
  const std::string idle = "no transactions; the next empty block at ";
  for (uint64_t t = 0; t < 5000; t += 1000) w.tick(*f.node, t);
  ASSERT_EQ(count(f, LogLevel::info, idle), 1u);
  EXPECT_EQ(f.logs.back().line,
            WaitNotices::idle_line(f.st().last_timestamp_ms + f.st().params.heartbeat_ms, f.env.now));

  // The next height waits again, and says so once more.
  f.decide();
  ASSERT_EQ(f.st().height, 1u);
  f.env.now = f.st().last_timestamp_ms + 1;
  for (uint64_t t = 5000; t < 9000; t += 1000) w.tick(*f.node, t);
  EXPECT_EQ(count(f, LogLevel::info, idle), 2u);

  // With a transaction in the pool the height has work: nothing is said.
  NodeFixture busy(4, 0);
  busy.pools.txs.emplace(Hash{}, types::Tx{});
  WaitNotices b;
  b.tick(*busy.node, 0);
  EXPECT_EQ(count(busy, LogLevel::info, idle), 0u);
}

TEST(WaitNotices, WarnsEveryTenSecondsWhileTwoThirdsAreNotSeen) {
  NodeFixture f(4, 0);  // validators of equal weight; this node is validator 0
  const std::string warn = "waiting for validators: ";
  f.node->start_round(0);
  ASSERT_TRUE(*f.node->add_vote(f.vote(1, VoteType::Prevote, 0, std::nullopt)));
  WaitNotices w;
  w.tick(*f.node, 1000);  // the height is under way from here
  w.tick(*f.node, 10'999);
  EXPECT_EQ(count(f, LogLevel::warn, warn), 0u) << "not before 10 s";
  w.tick(*f.node, 11'000);
  ASSERT_EQ(count(f, LogLevel::warn, warn), 1u);
  EXPECT_EQ(f.logs.back().line, WaitNotices::quorum_line(2, 4, 2, 4));
  w.tick(*f.node, 20'999);
  EXPECT_EQ(count(f, LogLevel::warn, warn), 1u);
  w.tick(*f.node, 21'000);
  EXPECT_EQ(count(f, LogLevel::warn, warn), 2u);

  // A third validator heard from: three quarters is more than two thirds.
  ASSERT_TRUE(*f.node->add_vote(f.vote(2, VoteType::Prevote, 0, std::nullopt)));
  w.tick(*f.node, 31'000);
  EXPECT_EQ(count(f, LogLevel::warn, warn), 2u);

  // Two rounds later their round-0 votes no longer count: only this node is seen.
  f.node->round = 2;
  w.tick(*f.node, 41'000);
  ASSERT_EQ(count(f, LogLevel::warn, warn), 3u);
  EXPECT_EQ(f.logs.back().line, WaitNotices::quorum_line(1, 4, 1, 4));

  // A peer reports a later height: this node is catching up, not stuck.
  f.node->peer_heights[7] = Node::PeerHeight{f.st().height + 3, 41'000};
  w.tick(*f.node, 60'000);
  EXPECT_EQ(count(f, LogLevel::warn, warn), 3u);
}

TEST(WaitNotices, NoQuorumWarningForANodeThatIsNotAValidator) {
  NodeFixture f(4, std::nullopt);  // follows the chain, holds no key
  f.node->start_round(0);
  WaitNotices w;
  for (uint64_t t = 0; t <= 30'000; t += 1000) w.tick(*f.node, t);
  EXPECT_EQ(count(f, LogLevel::warn, "waiting for validators: "), 0u);
}

TEST(WaitNotices, SaysOnceAMinuteThatNoPeerIsReachable) {
  EXPECT_EQ(
      WaitNotices::unreachable_line({1000,
                                     {{"127.0.0.1:26656", "connection refused: nothing listens on that port"},
                                      {"seed-1.example:26656", "the host name does not resolve"}}}),
      "no peer reachable: tried 127.0.0.1:26656 (connection refused: nothing listens on that port), "
      "seed-1.example:26656 (the host name does not resolve); still trying");

  NodeFixture f(4, std::nullopt);
  const std::string line = "no peer reachable: ";
  WaitNotices w;
  w.tick(*f.node, 0);
  f.wire.unreachable = p2p::NoPeerReachable{1000, {{"a:1", "refused"}}};
  w.tick(*f.node, 1000);
  w.tick(*f.node, 3999);
  EXPECT_EQ(count(f, LogLevel::warn, line), 0u) << "every dialler has its first answer first";
  w.tick(*f.node, 4000);
  ASSERT_EQ(count(f, LogLevel::warn, line), 1u);
  EXPECT_EQ(f.logs.back().line, "no peer reachable: tried a:1 (refused); still trying");
  // The newest reasons, a minute later.
  f.wire.unreachable->tried.push_back({"b:2", "no answer"});
  w.tick(*f.node, 63'999);
  EXPECT_EQ(count(f, LogLevel::warn, line), 1u);
  w.tick(*f.node, 64'000);
  ASSERT_EQ(count(f, LogLevel::warn, line), 2u);
  EXPECT_EQ(f.logs.back().line, "no peer reachable: tried a:1 (refused), b:2 (no answer); still trying");
  // A peer reached, then lost again: a new wait before the first notice.
  f.wire.unreachable.reset();
  w.tick(*f.node, 65'000);
  f.wire.unreachable = p2p::NoPeerReachable{70'000, {{"a:1", "refused"}}};
  w.tick(*f.node, 66'000);
  w.tick(*f.node, 68'999);
  EXPECT_EQ(count(f, LogLevel::warn, line), 2u);
  w.tick(*f.node, 69'000);
  EXPECT_EQ(count(f, LogLevel::warn, line), 3u);
}

TEST(WaitNotices, NoWarningForALoneValidatorOrAnIdleHeight) {
  NodeFixture alone(1, 0);
  alone.node->start_round(0);
  WaitNotices w;
  for (uint64_t t = 0; t <= 30'000; t += 1000) w.tick(*alone.node, t);
  EXPECT_EQ(count(alone, LogLevel::warn, "waiting for validators: "), 0u);

  NodeFixture idle(4, 0);  // nothing under way: the height waits for its heartbeat
  WaitNotices v;
  for (uint64_t t = 0; t <= 30'000; t += 1000) v.tick(*idle.node, t);
  EXPECT_EQ(count(idle, LogLevel::warn, "waiting for validators: "), 0u);
}

}  // namespace
}  // namespace qvl::nodetest
