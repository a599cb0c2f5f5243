// The API's shared work budget: requests go on at once while it has tokens;
// once it is spent they wait, the one whose client has asked least first,
// and a wait too long is refused.
#include "rpc/work_budget.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace qvl::rpctest {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Budget {
  explicit Budget(double rate, double burst, std::chrono::milliseconds max_wait)
      : work(io.get_executor(), rate, burst, max_wait, SystemMonotonicClock::instance()) {}
  ~Budget() {
    io.stop();
    for (auto& t : threads) t.join();
  }
  // Asks for `cost` with `standing` on a strand of its own; the outcome
  // and the order of outcomes are recorded under `name`.
  void take(std::string name, double cost, double standing) {
    asio::co_spawn(
        asio::make_strand(io),
        [this, name, cost, standing]() -> asio::awaitable<void> {
          const bool ok = co_await work.take(cost, standing);
          std::lock_guard lock(mu);
          order.push_back(name + (ok ? "" : " refused"));
        },
        asio::detached);
  }
  void run() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  std::vector<std::string> got() {
    std::lock_guard lock(mu);
    return order;
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  rpc::WorkBudget work;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<std::string> order;
};

TEST(WorkBudget, TheLightestClientIsServedFirstOnceItIsSpent) {
  Budget b(20, 1, 5000ms);  // a token each 50 ms once the one of the burst is spent
  b.take("first", 1, 0);
  b.run();
  ASSERT_TRUE(testkit::eventually([&] { return b.got().size() == 1; }, 2000ms));
  const auto t0 = std::chrono::steady_clock::now();
  // The flood's requests come first, from clients with little left; the
  // light client's comes last and goes first.
  b.take("flood a", 1, 3);
  b.take("flood b", 1, 2);
  std::this_thread::sleep_for(5ms);
  b.take("light", 1, 120);
  ASSERT_TRUE(testkit::eventually([&] { return b.got().size() == 4; }, 3000ms));
  EXPECT_EQ(b.got(), (std::vector<std::string>{"first", "light", "flood a", "flood b"}));
  // Three tokens at 20 a second: the budget's own rate held.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 120ms);
  EXPECT_EQ(b.work.waiting(), 0u);
}

TEST(WorkBudget, AWaitLongerThanTheLimitIsRefused) {
  Budget b(1, 1, 100ms);  // the next token a second after the burst
  // The first takes the burst's token before the second asks (two threads
  // run the strands, so asking both at once would leave the order open).
  b.take("first", 1, 0);
  b.run();
  ASSERT_TRUE(testkit::eventually([&] { return b.got().size() == 1; }, 2000ms));
  b.take("second", 1, 120);
  ASSERT_TRUE(testkit::eventually([&] { return b.got().size() == 2; }, 2000ms));
  EXPECT_EQ(b.got(), (std::vector<std::string>{"first", "second refused"}));
  // The refused request's place is dropped; the next token goes to the
  // next request.
  ASSERT_TRUE(testkit::eventually([&] { return b.work.waiting() == 0; }, 2000ms));
}

// Work already done is paid in full: a payment larger than the burst waits
// for a full bucket and leaves it in debt, and so does the work of a client
// that went away; the next payment waits until the debt is made good.
TEST(WorkBudget, PaymentsBeyondTheBurstAndChargesLeaveDebt) {
  Budget b(100, 10, 5000ms);  // 10 µs of burst, refilled at 100 a second
  b.run();
  b.take("large", 50, 0);
  ASSERT_TRUE(testkit::eventually([&] { return b.got().size() == 1; }, 2000ms));
  EXPECT_EQ(b.got(), (std::vector<std::string>{"large"}));  // the bucket was full
  const auto t0 = std::chrono::steady_clock::now();
  b.work.charge(20);
  b.take("next", 5, 120);
  ASSERT_TRUE(testkit::eventually([&] { return b.got().size() == 2; }, 3000ms));
  // 40 + 20 of debt and 5 more at 100 a second: 650 ms, less what was
  // refilled while the first was looked for.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_EQ(b.work.spent(), 75.0);
}

TEST(WorkBudget, RatesByProcessorCount) {
  EXPECT_EQ(rpc::work_rate(0), 1'000'000.0);
  EXPECT_EQ(rpc::work_rate(1), 1'000'000.0);
  EXPECT_EQ(rpc::work_rate(8), 4'000'000.0);
  EXPECT_EQ(rpc::work_rate(64), 8'000'000.0);
}

TEST(WorkBudget, TheMeterCountsProcessorTimeNotWaiting) {
  rpc::WorkMeter m;
  std::this_thread::sleep_for(30ms);
  EXPECT_LT(m.elapsed_us(), 5'000.0);
  volatile uint64_t x = 0;
  const auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - t0 < 20ms) x = x + 1;
  EXPECT_GT(m.elapsed_us(), 1'000.0);  // 20 ms of spinning, even on a shared machine
}

}  // namespace
}  // namespace qvl::rpctest
