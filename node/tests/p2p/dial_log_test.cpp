// What the diallers met since a dial last reached a peer: each address with
// its newest failure, since the first failure, a bounded list.
#include "p2p/dial_log.h"

#include <gtest/gtest.h>

namespace qvl::p2p {
namespace {

TEST(DialLog, KeepsTheNewestFailureOfEachAddressUntilAPeerIsReached) {
  ManualWallClock clock(1000);
  DialLog log(clock);
  EXPECT_FALSE(log.report()) << "nothing tried yet";
  log.failed("a:1", "connection refused: nothing listens on that port");
  clock.set(4000);
  log.failed("b:2", "the host name does not resolve");
  log.failed("a:1", "no answer: the connection timed out");
  EXPECT_EQ(log.report(), (NoPeerReachable{1000,
                                           {{"a:1", "no answer: the connection timed out"},
                                            {"b:2", "the host name does not resolve"}}}));

  // A reached peer forgets it all; the next failure starts a new count.
  log.reached();
  EXPECT_FALSE(log.report());
  clock.set(9000);
  log.failed("b:2", "the host name does not resolve");
  EXPECT_EQ(log.report(), (NoPeerReachable{9000, {{"b:2", "the host name does not resolve"}}}));

  // However many addresses fail, kMaxTried are kept: the least recently
  // heard of goes.
  for (size_t i = 0; i < kMaxTried + 2; ++i) log.failed("p:" + std::to_string(i), "refused");
  log.failed("p:0", "refused again");
  const std::vector<DialFailure> tried = log.report()->tried;
  ASSERT_EQ(tried.size(), kMaxTried);
  EXPECT_EQ(tried.front(),
            (DialFailure{"p:3", "refused"}));  // b:2, p:0, p:1 and p:2 were dropped; p:0 came back last
  EXPECT_EQ(tried.back(), (DialFailure{"p:0", "refused again"}));
}

}  // namespace
}  // namespace qvl::p2p
