// The clock-skew warning: the median of the peers' fresh block times
// against this node's clock, beyond the allowed drift, once a minute.
#include <gtest/gtest.h>

#include "fixture.h"
#include "node/clock_skew.h"

namespace qvl::nodetest {
namespace {

constexpr uint64_t kNow = 1'800'000'000'000;

// Each case feeds proposals whose block times lie `offsets` (ms) before this
// node's clock, one a second, and expects the lines returned, by sample.
TEST(ClockSkew, WarnsOnTheMedianBeyondTheDriftOnceAMinute) {
  struct Case {
    std::string name;
    std::vector<int64_t> offsets;
    std::vector<std::pair<size_t, std::string>> warned;  // sample index, start of the line
  };
  auto repeat = [](int64_t v, size_t n) { return std::vector<int64_t>(n, v); };
  auto cat = [](std::vector<int64_t> a, const std::vector<int64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::string ahead = "this node's clock is 30.0 s ahead of the block times its peers propose";
  const std::vector<Case> cases = {
      {"in step, with the time a proposal travels", repeat(400, 20), {}},
      {"30 s ahead: from the fifth sample, then after a minute",
       repeat(30'000, 70),
       {{4, ahead}, {64, ahead}}},
      {"ten minutes behind",
       repeat(-600'000, 5),
       {{4, "this node's clock is 600.0 s behind the block times its peers propose"}}},
      {"at the drift exactly", repeat(10'000, 10), {}},
      {"just beyond it", repeat(10'100, 5), {{4, "this node's clock is 10.1 s ahead of"}}},
      {"one peer of three off", {30'000, 200, 300, 30'000, 250, 100, 30'000, 150, 200}, {}},
      {"back in step after a warning: no more", cat(repeat(30'000, 5), repeat(300, 80)), {{4, ahead}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    node::ClockSkew skew(kMaxAheadMs);
    std::vector<std::pair<size_t, std::string>> got;
    for (size_t i = 0; i < c.offsets.size(); ++i) {
      const uint64_t now = kNow + i * 1000;
      const auto line =
          skew.see(static_cast<uint64_t>(static_cast<int64_t>(now) - c.offsets[i]), now, i * 1000);
      if (line) got.emplace_back(i, *line);
    }
    ASSERT_EQ(got.size(), c.warned.size());
    for (size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].first, c.warned[k].first);
      EXPECT_EQ(got[k].second.rfind(c.warned[k].second, 0), 0u) << got[k].second;
    }
  }
}

TEST(ClockSkew, TheLineSaysWhatItCostsAndWhatToCheck) {
  node::ClockSkew skew(kMaxAheadMs);
  std::optional<std::string> line;
  for (int i = 0; i < 5; ++i) line = skew.see(kNow - 30'200, kNow, 0);
  ASSERT_TRUE(line);
  EXPECT_EQ(
      *line,
      "this node's clock is 30.2 s ahead of the block times its peers propose (median of the last 5 "
      "proposals; more than 10.0 s apart, blocks it proposes are dated in the future and refused): check "
      "the machine's time synchronisation");
  EXPECT_EQ(skew.offset_ms(), 30'200);
}

// The node samples the fresh proposals it accepts and logs the warning.
TEST(ClockSkew, TheNodeWarnsFromTheProposalsItAccepts) {
  NodeFixture f(4, std::nullopt);
  // Each block is dated 1 ms after the one before, and 40 s before now.
  f.env.now = f.st().last_timestamp_ms + 40'001;
  for (int h = 0; h < 5; ++h, ++f.env.now) f.decide();
  ASSERT_EQ(f.st().height, 5u);
  size_t warned = 0;
  for (const Logged& l : f.logs)
    if (l.level == LogLevel::warn && l.line.rfind("this node's clock is 40.0 s ahead of", 0) == 0) ++warned;
  EXPECT_EQ(warned, 1u);
}

}  // namespace
}  // namespace qvl::nodetest
