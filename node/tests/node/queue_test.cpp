/*
 * Exercises a bounded FIFO queue from one thread and across threads: items go in singly or in
 * batches, come out in order, and senders meet the bound by being refused or by waiting. Closing
 * ends sending at once, but what is already queued can still be received. The threaded cases
 * assert only results that hold whichever thread runs first, so they need no sleeps.
 */
#include "node/queue.h"

#include "node/handle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

namespace qvl::node {
namespace {

TEST(BoundedQueue, TrySendRefusesWhenFullAndLeavesTheItem) {
  BoundedQueue<std::unique_ptr<int>> q(2);
  EXPECT_TRUE(q.try_send(std::make_unique<int>(1)));
  EXPECT_TRUE(q.try_send(std::make_unique<int>(2)));
  auto third = std::make_unique<int>(3);
  // The item is passed as an lvalue, so a refusal must leave the pointer unmoved for the retry
  // below.
  EXPECT_FALSE(q.try_send(third));
  ASSERT_TRUE(third);  // handed back untouched
  EXPECT_EQ(**q.try_recv(), 1);
  EXPECT_TRUE(q.try_send(third));
  EXPECT_EQ(**q.try_recv(), 2);
  EXPECT_EQ(**q.try_recv(), 3);
  EXPECT_FALSE(q.try_recv());
}

TEST(BoundedQueue, CloseFailsSendsAndKeepsWhatWasQueued) {
  BoundedQueue<int> q(4);
  ASSERT_TRUE(q.send(7));
  q.close();
  EXPECT_FALSE(q.send(8));
  // Closed is not yet drained: the 7 must be taken first.
  EXPECT_FALSE(q.drained());
  EXPECT_EQ(q.recv(), 7);
  EXPECT_EQ(q.recv(), std::nullopt);
  EXPECT_TRUE(q.drained());
}

TEST(BoundedQueue, SendWaitsForRoomAndCloseWakesAWaitingSender) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.send(1));
  std::thread sender([&] { EXPECT_TRUE(q.send(2)); });
  EXPECT_EQ(q.recv(), 1);
  sender.join();
  EXPECT_EQ(q.recv(), 2);

  ASSERT_TRUE(q.send(3));
  // The 3 fills the only slot and is not received until after the join, so this send fails whether
  // it is already waiting at the close or starts later.
  std::thread blocked([&] { EXPECT_FALSE(q.send(4)); });
  q.close();
  blocked.join();
  EXPECT_EQ(q.recv(), 3);
}

TEST(BoundedQueue, RecvUntilGivesUpAtTheDeadline) {
  BoundedQueue<int> q(1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(q.recv_until(start + std::chrono::milliseconds(20)), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

TEST(BoundedQueue, BatchesKeepTheOrderAndTheBound) {
  BoundedQueue<int> q(3);
  std::vector<int> in = {1, 2};
  q.try_send_all(in, [](int&) { ADD_FAILURE() << "there was room"; });
  std::vector<int> refused;
  in = {3, 4, 5};
  // Two of three places are taken, so 3 fits and the callback gets 4 and 5.
  q.try_send_all(in, [&](int& v) { refused.push_back(v); });
  EXPECT_EQ(refused, (std::vector<int>{4, 5})) << "the bound holds; the rest is handed back";

  std::vector<int> out;
  ASSERT_TRUE(q.recv_some(2, &out));
  EXPECT_EQ(out, (std::vector<int>{1, 2}));
  // The count is a maximum: asked for 10, it returns with the single item there, appended to what
  // `out` already holds.
  ASSERT_TRUE(q.recv_some(10, &out));
  EXPECT_EQ(out, (std::vector<int>{1, 2, 3}));

  // send_all waits for room as often as needed.
  std::vector<int> many = {10, 11, 12, 13, 14, 15, 16};
  // Seven items pass through three places, so the batch cannot go in whole.
  std::thread sender([&] { EXPECT_EQ(q.send_all(many), many.size()); });
  out.clear();
  while (out.size() < many.size()) ASSERT_TRUE(q.recv_some(2, &out));
  sender.join();
  EXPECT_EQ(out, many);

  ASSERT_TRUE(q.send(20));
  q.close();
  std::vector<int> late = {21, 22};
  EXPECT_EQ(q.send_all(late), 0u);
  out.clear();
  EXPECT_TRUE(q.recv_some(5, &out));
  EXPECT_EQ(out, (std::vector<int>{20}));
  EXPECT_FALSE(q.recv_some(5, &out)) << "closed and drained";
}

// The watcher hears of a queue that turns not empty, and of the close; not
// of every item queued behind one it has not taken yet.
TEST(BoundedQueue, OnReadyOnlyWhenTheQueueTurnsNotEmpty) {
  BoundedQueue<int> q(8);
  int calls = 0;
  q.on_ready([&] { ++calls; });
  ASSERT_TRUE(q.try_send(1));
  ASSERT_TRUE(q.send(2));
  std::vector<int> two = {3, 4};
  EXPECT_EQ(q.send_all(two), 2u);
  EXPECT_EQ(calls, 1);
  std::vector<int> out;
  // Takes all four items; only from empty can the next send call the watcher again.
  ASSERT_TRUE(q.recv_some(8, &out));
  ASSERT_TRUE(q.try_send(5));
  EXPECT_EQ(calls, 2);
  // The 5 is still queued, so this call comes from the close alone.
  q.close();
  EXPECT_EQ(calls, 3);
}

// Two senders waiting on a full queue both get in when the receiver takes
// items one at a time: a wake-up is not lost to one that has not run yet.
TEST(BoundedQueue, EveryWaitingSenderGetsRoom) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.send(0));
  std::thread a([&] { EXPECT_TRUE(q.send(1)); });
  std::thread b([&] { EXPECT_TRUE(q.send(2)); });
  std::vector<int> got;
  while (got.size() < 3) {
    if (std::optional<int> v = q.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(5))) {
      got.push_back(*v);
    } else {
      ADD_FAILURE() << "a sender was never woken";
      break;
    }
  }
  a.join();
  b.join();
  // Either sender may get in first, so only the set of values is fixed.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace qvl::node
