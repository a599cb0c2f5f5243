#include "node/queue.h"

#include "node/handle.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace qvl::node {
namespace {

TEST(BoundedQueue, TrySendRefusesWhenFullAndLeavesTheItem) {
  BoundedQueue<std::unique_ptr<int>> q(2);
  EXPECT_TRUE(q.try_send(std::make_unique<int>(1)));
  EXPECT_TRUE(q.try_send(std::make_unique<int>(2)));
  auto third = std::make_unique<int>(3);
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

}  // namespace
}  // namespace qvl::node
