// Inbound admission on synthetic addresses: slot limits, eviction, scores
// and bans, on an injected clock.
#include "p2p/admission.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cmath>

#include "harness.h"

namespace qvl::p2p::test {
namespace {

IpAddr ip(const char* text) { return asio::ip::make_address(text); }

struct AdmissionTest : ::testing::Test {
  ManualMonotonicClock clock;
  asio::io_context io;
  Admission adm{clock, clock.now(), io.get_executor()};
  std::vector<Admission::Slot> held;

  // Admits `n` connections from `addr`; how many got a slot.
  size_t admit(const char* addr, size_t n) {
    size_t got = 0;
    for (size_t i = 0; i < n; ++i) {
      if (auto s = adm.slot(ip(addr))) {
        held.push_back(std::move(*s));
        ++got;
      }
    }
    return got;
  }
};

TEST_F(AdmissionTest, PerAddressLimits) {
  struct Case {
    const char* addr;
    bool trusted;
    size_t limit;
  };
  const Case cases[] = {
      {"1.2.3.4", false, 3},        {"2001:db8::1", false, 3}, {"127.0.0.1", false, 16},
      {"127.9.9.9", false, 16},     {"::1", false, 16},        {"5.6.7.8", true, 16},
      {"::ffff:9.9.9.9", false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    held.clear();
    if (c.trusted) adm.trust(ip(c.addr));
    EXPECT_EQ(admit(c.addr, c.limit + 1), c.limit);
  }
}

TEST_F(AdmissionTest, SubnetLimitsAndWhatTheyDoNotCount) {
  LogCapture logs;
  // 8 untrusted connections from one /24 (at most 3 per address).
  for (const char* a : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) admit(a, 3);
  EXPECT_EQ(held.size(), 8u);
  EXPECT_EQ(admit("10.0.0.4", 1), 0u);
  EXPECT_EQ(admit("10.0.1.4", 1), 1u);  // another /24

  // The /48 for IPv6, family included in the key.
  for (const char* a : {"2001:db8:1::1", "2001:db8:1::2", "2001:db8:1:ffff::3"}) admit(a, 3);
  EXPECT_EQ(admit("2001:db8:1:2::9", 1), 0u);
  EXPECT_EQ(admit("2001:db8:2::9", 1), 1u);

  // A trusted address in the full /24 is admitted and counts for nobody.
  adm.trust(ip("10.0.0.200"));
  EXPECT_EQ(admit("10.0.0.200", 16), 16u);
  EXPECT_EQ(admit("10.0.0.5", 1), 0u);

  // Loopback is never limited by subnet.
  EXPECT_EQ(admit("127.0.0.1", 16) + admit("127.0.0.2", 16), 32u);

  // An IPv4-mapped address is its IPv4 address: counted with 10.0.0.0/24.
  EXPECT_EQ(admit("::ffff:10.0.0.9", 1), 0u);
  EXPECT_EQ(logs.count("evicting"), 0u);
}

TEST_F(AdmissionTest, ReleaseFreesTheSlot) {
  EXPECT_EQ(admit("1.2.3.4", 3), 3u);
  held.pop_back();
  EXPECT_EQ(admit("1.2.3.4", 1), 1u);
  EXPECT_EQ(adm.inbound_count(), 3u);
}

// Full slots: a newcomer evicts, after ten seconds of bringing nothing new,
// the longest such connection of the most crowded subnet; the first peer of
// each of the quieter subnets, the peers that brought something lately and
// the longest-connected half are kept.
TEST_F(AdmissionTest, EvictionKeepsUsefulLongLivedAndDiversePeers) {
  LogCapture logs;
  // Honest peers in subnets of their own, first; then 60 slot holders from
  // four addresses of one /24 (16 per loopback address at most).
  for (int i = 0; i < 4; ++i) admit(fmt::format("20.{}.0.1", i).c_str(), 1);
  clock.advance(1000ms);
  for (int a = 2; a < 6; ++a) admit(fmt::format("127.0.0.{}", a).c_str(), 15);
  ASSERT_EQ(held.size(), 64u);
  // Trusted connections do not count towards the 64.
  adm.trust(ip("30.0.0.1"));
  EXPECT_EQ(admit("30.0.0.1", 1), 1u);
  Admission::Slot trusted = std::move(held.back());
  held.pop_back();

  // The holders keep asking (a useful message each), but bring nothing
  // new; one of them relays transactions now and then.
  clock.advance(9999ms);
  for (auto& s : held) s.last_useful_ms()->store(10'999);
  EXPECT_EQ(admit("40.0.0.1", 1), 0u) << "nobody has brought nothing for 10 s yet";
  const size_t helper = 40;
  held[helper].given_ms()->store(10'500);
  clock.advance(1ms);  // the first holders have brought nothing for exactly 10,000 ms

  std::vector<size_t> evicted;
  for (int n = 0; n < 30; ++n) {
    ASSERT_EQ(admit(fmt::format("40.0.{}.1", n).c_str(), 1), 1u) << "newcomer " << n;
    for (size_t i = 0; i < 64; ++i)
      if (held[i].kick()->take()) evicted.push_back(i);
  }
  ASSERT_EQ(evicted.size(), 30u);
  for (size_t i : evicted) {
    EXPECT_GE(i, 4u) << "an honest peer in a subnet of its own was evicted";
    EXPECT_NE(i, helper) << "the peer that brought something was evicted";
    EXPECT_NE(i, 4u) << "the first of the crowded subnet is kept for its subnet";
  }
  EXPECT_EQ(logs.count("inbound slots full: evicting 127.0.0."), 30u);
  EXPECT_EQ(logs.level_of("inbound slots full"), spdlog::level::info);

  // Newcomers are not the next to go: for ten seconds they cannot be, and
  // the crowded subnet still has holders that brought nothing.
  for (int n = 30; n < 40; ++n) admit(fmt::format("40.0.{}.1", n).c_str(), 1);
  for (size_t i = 0; i < held.size(); ++i) {
    if (!held[i].kick()->take()) continue;
    EXPECT_GE(i, 4u);
    EXPECT_NE(i, helper);
    EXPECT_LT(i, 64u) << "a newcomer was evicted";
  }
  EXPECT_EQ(adm.inbound_count(), 65u);  // 64 untrusted + 1 trusted
}

TEST_F(AdmissionTest, ScoresDecayAndBan) {
  struct Step {
    std::chrono::milliseconds wait;
    uint32_t points;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool banned;
    double points_after;  // the score after the last charge (0 after a ban)
  };
  const Case cases[] = {
      {"60 then 60 at once", {{0ms, 60}, {0ms, 60}}, true, 0},
      {"50 then 50 a second later", {{0ms, 50}, {1000ms, 50}}, false, 50 + 50 * std::exp2(-1.0 / 600)},
      {"60, then 60 after 600 s", {{0ms, 60}, {600000ms, 60}}, false, 90},
      {"100 at once", {{0ms, 100}}, true, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IpAddr a = ip(fmt::format("50.0.0.{}", ++n).c_str());
    for (const auto& s : c.steps) {
      clock.advance(s.wait);
      adm.penalize(a, s.points);
    }
    EXPECT_EQ(adm.banned(a), c.banned);
    ASSERT_TRUE(adm.score(a));
    EXPECT_NEAR(adm.score(a)->points, c.points_after, 1e-9);
  }
}

TEST_F(AdmissionTest, BanLastsSixHundredSecondsAndSparesTrustedAddresses) {
  LogCapture logs;
  adm.penalize(ip("::ffff:1.2.3.4"), 100);
  EXPECT_TRUE(adm.banned(ip("1.2.3.4")));
  EXPECT_TRUE(adm.banned(ip("::ffff:1.2.3.4")));
  EXPECT_EQ(logs.count("banning 1.2.3.4 for 600 s: repeated protocol violations"), 1u);
  EXPECT_EQ(logs.level_of("banning"), spdlog::level::warn);
  clock.advance(599999ms);
  EXPECT_TRUE(adm.banned(ip("1.2.3.4")));
  clock.advance(1ms);
  EXPECT_FALSE(adm.banned(ip("1.2.3.4")));
  // The count started again from 0.
  adm.penalize(ip("1.2.3.4"), 99);
  EXPECT_FALSE(adm.banned(ip("1.2.3.4")));

  adm.trust(ip("9.9.9.9"));
  size_t before = adm.score_count();
  adm.penalize(ip("::ffff:9.9.9.9"), 1000);
  EXPECT_FALSE(adm.banned(ip("9.9.9.9")));
  EXPECT_EQ(adm.score_count(), before);
}

TEST(AdmissionScores, TableStaysBoundedWhenFullOfRecentEntries) {
  ManualMonotonicClock clock;
  asio::io_context io;
  AdmissionLimits limits;
  limits.max_scores = 100;
  Admission adm(clock, clock.now(), io.get_executor(), limits);
  // One banned address, then a full table of fresh charges.
  adm.penalize(ip("7.7.7.7"), 100);
  for (int i = 0; i < 99; ++i) {
    clock.advance(1ms);
    adm.penalize(ip(fmt::format("8.0.{}.{}", i / 200, i % 200).c_str()), 1);
  }
  ASSERT_EQ(adm.score_count(), 100u);
  // Nothing is 600 s old, so the prune frees nothing; the oldest unbanned
  // entry (the first charge of 1 point) makes room, and the ban stays.
  clock.advance(1ms);
  adm.penalize(ip("9.0.0.1"), 1);
  EXPECT_EQ(adm.score_count(), 100u);
  EXPECT_FALSE(adm.score(ip("8.0.0.0")));
  EXPECT_TRUE(adm.score(ip("8.0.0.1")));
  EXPECT_TRUE(adm.banned(ip("7.7.7.7")));
  // Charging an address already in the full table evicts nobody.
  adm.penalize(ip("8.0.0.1"), 1);
  EXPECT_EQ(adm.score_count(), 100u);
  EXPECT_TRUE(adm.score(ip("8.0.0.2")));
  // Old entries are pruned first.
  clock.advance(std::chrono::seconds(601));
  adm.penalize(ip("9.0.0.2"), 1);
  EXPECT_EQ(adm.score_count(), 1u);  // the expired ban and the rest were old
}

}  // namespace
}  // namespace qvl::p2p::test
