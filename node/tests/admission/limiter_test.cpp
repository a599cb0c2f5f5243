// The token buckets with an injected clock, the cost table and the client
// address rule.
#include "admission/limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace qvl::admission {
namespace {

using namespace std::chrono_literals;

IpAddress ip(const std::string& text) { return boost::asio::ip::make_address(text); }

TEST(Limiter, BurstThenRefill) {
  ManualMonotonicClock clock;
  Limiter l;
  const IpAddress a = ip("198.51.100.1");
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(l.take(a, clock.now(), 4)) << i;
  EXPECT_FALSE(l.take(a, clock.now(), 4));
  clock.advance(250ms);  // 10 tokens
  EXPECT_TRUE(l.take(a, clock.now(), 4));
  EXPECT_TRUE(l.take(a, clock.now(), 4));
  EXPECT_FALSE(l.take(a, clock.now(), 4));  // 2 left
  EXPECT_TRUE(l.take(a, clock.now(), 2));
  // Another address has its own bucket.
  EXPECT_TRUE(l.take(ip("198.51.100.2"), clock.now(), 120));
}

TEST(Limiter, RefillCapsAtCapacityAndRefusalKeepsTokens) {
  ManualMonotonicClock clock;
  Limiter l;
  const IpAddress a = ip("2001:db8::1");
  EXPECT_TRUE(l.take(a, clock.now(), 100));
  clock.advance(1h);
  EXPECT_FALSE(l.take(a, clock.now(), 121));  // never more than 120
  EXPECT_TRUE(l.take(a, clock.now(), 120));   // the refusal spent nothing
  EXPECT_FALSE(l.take(a, clock.now(), 1));
  // An instant before the last refill counts as no time passed.
  EXPECT_FALSE(l.take(a, clock.now() - 10s, 1));
  clock.advance(25ms);  // exactly one token, at nanosecond precision
  EXPECT_TRUE(l.take(a, clock.now(), 1));
}

TEST(Limiter, FullTablePrunesFullBuckets) {
  ManualMonotonicClock clock;
  Limiter l(3);
  const IpAddress a = ip("10.0.0.1"), b = ip("10.0.0.2"), c = ip("10.0.0.3"), d = ip("10.0.0.4");
  EXPECT_TRUE(l.take(a, clock.now(), 1));
  EXPECT_TRUE(l.take(b, clock.now(), 1));
  EXPECT_TRUE(l.take(c, clock.now(), 1));
  // All three still below capacity: a new address is refused, no bucket made.
  EXPECT_FALSE(l.take(d, clock.now(), 1));
  EXPECT_EQ(l.size(), 3u);
  // Known addresses are still served.
  EXPECT_TRUE(l.take(a, clock.now(), 1));
  clock.advance(40ms);  // b and c are full again (1.6 tokens refilled), a is not (2 spent)
  EXPECT_TRUE(l.take(d, clock.now(), 1));
  EXPECT_EQ(l.size(), 2u);  // a and d
}

TEST(Limiter, AtTheRealLimitEveryFullBucketIsPruned) {
  ManualMonotonicClock clock;
  Limiter l;
  for (uint32_t i = 0; i < Limiter::kMaxAddresses; ++i)
    ASSERT_TRUE(l.take(IpAddress(boost::asio::ip::address_v4(0x0a000000 + i)), clock.now(), 0));
  EXPECT_EQ(l.size(), Limiter::kMaxAddresses);
  EXPECT_TRUE(l.take(ip("192.0.2.1"), clock.now(), 1));
  EXPECT_EQ(l.size(), 1u);
}

TEST(Cost, Table) {
  struct Case {
    const char* method;
    const char* target;
    double cost;
  };
  const Case cases[] = {
      {"POST", "/tx", 4},
      {"POST", "/blocks/recent", 4},
      {"GET", "/blocks/recent?n=5", 8},
      {"GET", "/htlcs", 8},
      {"GET", "/htlc/7", 1},
      {"GET", "/supply", 8},
      {"GET", "/stripped/12", 8},
      {"GET", "/proof/account/x", 8},
      {"GET", "/validators/at/100", 8},
      {"GET", "/validators?keys=true", 8},
      {"GET", "/validators?x=1&keys=", 8},
      {"GET", "/validators", 1},
      {"GET", "/Validators?keys=1", 1},  // case-sensitive
      {"GET", "/status?keys=1", 1},
      {"GET", "/", 1},
      {"post", "/tx", 1},
      {"OPTIONS", "/tx", 1},  // a preflight costs the least, whatever it asks about
      {"OPTIONS", "/proof/account/x", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(cost(c.method, c.target), c.cost) << c.method << " " << c.target;
}

TEST(ClientIp, ProxyRule) {
  const IpAddress loop4 = ip("127.0.0.1"), loop4b = ip("127.9.9.9"), loop6 = ip("::1");
  const IpAddress remote = ip("198.51.100.20"), proxy4 = ip("192.0.2.10"), proxy6 = ip("2001:db8::10");
  const IpAddress mapped = ip("::ffff:192.0.2.10");
  const ProxyTrust off{false, std::nullopt};
  const ProxyTrust on{true, std::nullopt};
  const ProxyTrust listed{true, std::vector<IpAddress>{proxy4, proxy6}};
  const ProxyTrust listed_off{false, listed.trusted_proxies};
  const ProxyTrust local{true, std::vector<IpAddress>{loop4, loop6}};
  struct Case {
    const char* name;
    IpAddress peer;
    std::optional<std::string_view> header;
    const ProxyTrust* trust;
    IpAddress expect;
  };
  const Case cases[] = {
      {"trust off: the loopback peer", loop4, "203.0.113.7", &off, loop4},
      // Loopback is not a proxy unless listed: any local process reaches it.
      {"trust on, nothing listed: loopback is the client", loop4, "203.0.113.7", &on, loop4},
      {"trust on, 127.0.0.1 listed: the last element", loop4, "1.2.3.4, 203.0.113.7", &local,
       ip("203.0.113.7")},
      {"trust on, 127.0.0.1 listed: 127.9.9.9 is not", loop4b, "203.0.113.7", &local, loop4b},
      {"trust on, ::1 listed: IPv6 client", loop6, " 2001:db8::99 ", &local, ip("2001:db8::99")},
      {"trust on: no header", loop4, std::nullopt, &local, loop4},
      {"trust on: unparsable element", loop4, "203.0.113.7, unknown", &local, loop4},
      {"trust on: empty last element", loop4, "203.0.113.7,", &local, loop4},
      {"trust on: an unlisted remote peer", remote, "203.0.113.7", &on, remote},
      {"listed IPv4 proxy", proxy4, "203.0.113.7", &listed, ip("203.0.113.7")},
      {"listed IPv6 proxy", proxy6, "203.0.113.8", &listed, ip("203.0.113.8")},
      {"a mapped address is not the IPv4 entry", mapped, "203.0.113.7", &listed, mapped},
      {"listed but trust off", proxy4, "203.0.113.7", &listed_off, proxy4},
      {"remote, not listed", remote, "203.0.113.7", &listed, remote},
      {"tab around the element", loop4, "1.1.1.1,\t203.0.113.9\t", &local, ip("203.0.113.9")},
  };
  for (const Case& c : cases) EXPECT_EQ(client_ip(c.peer, c.header, *c.trust), c.expect) << c.name;
}

// The process-wide settings are set once: the second list is ignored. This
// is the only test in the binary that sets them.
TEST(ClientIp, ProcessSettingsAreSetOnce) {
  const IpAddress proxy = ip("192.0.2.50"), other = ip("192.0.2.51");
  EXPECT_EQ(client_ip(ip("127.0.0.1"), "203.0.113.7"), ip("127.0.0.1"));  // unset trust is off
  set_trust_proxy(true);
  set_trust_proxy(false);
  set_trusted_proxies({proxy});
  set_trusted_proxies({other});
  EXPECT_EQ(client_ip(proxy, "203.0.113.7"), ip("203.0.113.7"));
  EXPECT_EQ(client_ip(other, "203.0.113.7"), other);
  EXPECT_EQ(client_ip(ip("127.0.0.1"), "203.0.113.7"), ip("127.0.0.1"));
  EXPECT_TRUE(trusted_proxy(proxy));
  EXPECT_FALSE(trusted_proxy(other));
  EXPECT_FALSE(trusted_proxy(ip("127.0.0.1")));
}

}  // namespace
}  // namespace qvl::admission
