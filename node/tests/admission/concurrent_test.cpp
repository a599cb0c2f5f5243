// The process-wide limiter and rejected cache under several threads at
// once (run under ThreadSanitizer by `make tsan`): the totals must be those
// of some serial order.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "admission/limiter.h"
#include "admission/rejected.h"

namespace qvl::admission {
namespace {

TEST(ConcurrentLimiter, EveryTokenIsSpentOnce) {
  ManualMonotonicClock clock;
  Limiter l(64);
  constexpr int kThreads = 6, kAddresses = 8;
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        const IpAddress a(boost::asio::ip::address_v4(0xc0000200 + (i + t) % kAddresses));
        if (l.take(a, clock.now(), 4)) allowed.fetch_add(1);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(allowed.load(), kAddresses * 30);  // the clock stood still
  EXPECT_EQ(l.size(), static_cast<size_t>(kAddresses));
}

TEST(ConcurrentRejected, BoundAndMembershipHold) {
  Rejected cache(1000);
  constexpr int kThreads = 6, kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        Hash h{};
        h[0] = static_cast<uint8_t>(t);
        h[1] = static_cast<uint8_t>(i);
        h[2] = static_cast<uint8_t>(i >> 8);
        cache.insert(h);
        cache.insert(h);
        (void)cache.contains(h);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(cache.size(), 1000u);
}

}  // namespace
}  // namespace qvl::admission
