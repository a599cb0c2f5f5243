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
  Budget b(4, 1, 100ms);
  b.take("first", 1, 0);
  b.take("second", 1, 120);
  b.run();
  ASSERT_TRUE(testkit::eventually([&] { return b.got().size() == 2; }, 2000ms));
  EXPECT_EQ(b.got(), (std::vector<std::string>{"first", "second refused"}));
  // The refused request's place is dropped; the next token goes to the
  // next request.
  ASSERT_TRUE(testkit::eventually([&] { return b.work.waiting() == 0; }, 2000ms));
}

TEST(WorkBudget, RatesByProcessorCount) {
  EXPECT_EQ(rpc::work_rate(0), 8000.0);
  EXPECT_EQ(rpc::work_rate(1), 8000.0);
  EXPECT_EQ(rpc::work_rate(8), 32000.0);
  EXPECT_EQ(rpc::work_rate(64), 64000.0);
}

}  // namespace
}  // namespace qvl::rpctest
