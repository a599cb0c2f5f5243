/*
 * Checks decimal printing and strict parsing of 128-bit and 64-bit integers at the ends of their
 * ranges and by round trips.
 */
#include "util/u128.h"

#include <gtest/gtest.h>

namespace qvl {
namespace {

TEST(U128, PrintsAndParsesExtremes) {
  EXPECT_EQ(to_string_u128(0), "0");
  EXPECT_EQ(to_string_u128(kU128Max), "340282366920938463463374607431768211455");
  EXPECT_EQ(parse_u128("340282366920938463463374607431768211455"), kU128Max);
  u128 two64 = u128{1} << 64;
  EXPECT_EQ(to_string_u128(two64), "18446744073709551616");
  EXPECT_EQ(parse_u128("18446744073709551616"), two64);
}

TEST(U128, RefusesWhatIsNotPlainDecimalInRange) {
  // The number ending in 456 is 2^128, one past the maximum; unchecked arithmetic would wrap it to
  // 0.
  for (const char* bad : {"", "-1", "+1", "1.0", "1e3", " 1", "340282366920938463463374607431768211456",
                          "99999999999999999999999999999999999999999"}) {
    EXPECT_FALSE(parse_u128(bad).has_value()) << bad;
  }
  EXPECT_FALSE(parse_u64("18446744073709551616").has_value());
  EXPECT_EQ(parse_u64("18446744073709551615"), UINT64_MAX);
}

TEST(U128, RoundTripsAcrossTheRange) {
  u128 v = 1;
  // The values run 1, 10, 37, 118 and so on, and wrap modulo 2^128 after about 80 steps, so both
  // short and full-length numbers are covered.
  for (int i = 0; i < 128; ++i, v = v * 3 + 7) {
    EXPECT_EQ(parse_u128(to_string_u128(v)), v);
  }
}

}  // namespace
}  // namespace qvl
