// The main loop's queue: order per producer, one wake-up per batch, work
// posted by a task waits for the next run, and a closed queue drops what it
// holds and refuses the rest.
#include "desktop/src/shell/main_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace qvl::shell {
namespace {

TEST(MainQueue, KeepsEachProducersOrderAndWakesOncePerBatch) {
  std::atomic<int> wakes{0};
  MainQueue queue([&] { ++wakes; });
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::vector<int>> seen(kThreads);
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(queue.push([&seen, t, i] { seen[t].push_back(i); }));
    });
  }
  size_t ran = 0;
  int runs = 0;
  while (ran < size_t{kThreads} * kEach) {
    ran += queue.run();
    ++runs;
  }
  for (auto& p : producers) p.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), size_t{kEach});
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i);
  }
  // A wake is owed only when a push finds the queue empty, so never more
  // than one per run that emptied it (and at least one).
  EXPECT_GE(wakes.load(), 1);
  EXPECT_LE(wakes.load(), runs + 1);
}

TEST(MainQueue, WorkPostedByATaskWaitsForTheNextRun) {
  int wakes = 0;
  MainQueue queue([&] { ++wakes; });
  std::vector<std::string> order;
  queue.push([&] {
    order.push_back("first");
    queue.push([&] { order.push_back("posted by first"); });
  });
  queue.push_front([&] { order.push_back("front"); });
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(queue.run(), 2u);
  EXPECT_EQ(order, (std::vector<std::string>{"front", "first"}));
  EXPECT_EQ(wakes, 2) << "the task's push found the queue empty and woke the loop";
  EXPECT_EQ(queue.run(), 1u);
  EXPECT_EQ(order.back(), "posted by first");
}

TEST(MainQueue, ClosedQueueDropsWhatItHoldsAndRefusesTheRest) {
  MainQueue queue([] {});
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  bool ran = false;
  queue.push([held = std::move(held), &ran] { ran = true; });
  queue.push([&] { queue.close(); });
  EXPECT_FALSE(watch.expired());
  queue.close();
  EXPECT_TRUE(watch.expired()) << "closing destroys the queued tasks";
  EXPECT_FALSE(queue.push([&] { ran = true; }));
  EXPECT_EQ(queue.run(), 0u);
  EXPECT_FALSE(ran);
}

TEST(MainQueue, ATaskThatClosesTheQueueEndsItsBatch) {
  MainQueue queue([] {});
  std::vector<int> ran;
  queue.push([&] { ran.push_back(1); });
  queue.push([&] {
    ran.push_back(2);
    queue.close();
  });
  queue.push([&] { ran.push_back(3); });
  EXPECT_EQ(queue.run(), 2u);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace qvl::shell
