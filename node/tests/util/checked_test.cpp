/*
 * Pins the two ways the integer helpers report a result that does not fit: the checked_ forms
 * return nothing, the must_ forms throw InternalFault.
 */
#include "util/checked.h"

#include <gtest/gtest.h>

namespace qvl {
namespace {

TEST(Checked, ReturnsNothingWhereTheResultDoesNotFit) {
  EXPECT_EQ(checked_add<uint64_t>(UINT64_MAX, 0), UINT64_MAX);
  EXPECT_FALSE(checked_add<uint64_t>(UINT64_MAX, 1));
  EXPECT_FALSE(checked_sub<uint64_t>(0, 1));
  EXPECT_FALSE(checked_mul<u128>(kU128Max, 2));
  // 2^64 * 2^63 = 2^127 still fits in 128 bits, so a product wider than 64 bits must not be
  // refused.
  EXPECT_EQ(checked_mul<u128>(u128{1} << 64, u128{1} << 63), u128{1} << 127);
}

TEST(Checked, MustFormsRaiseInternalFault) {
  EXPECT_THROW(must_add<u128>(kU128Max, 1), InternalFault);
  EXPECT_THROW(must_sub<uint64_t>(1, 2), InternalFault);
  EXPECT_THROW(must_mul<uint64_t>(UINT64_MAX, 2), InternalFault);
  EXPECT_THROW(must_div<uint64_t>(1, 0), InternalFault);
  EXPECT_THROW((must_narrow<uint64_t, u128>(u128{1} << 64)), InternalFault);
  EXPECT_EQ((must_narrow<uint32_t, uint64_t>(7)), 7u);
}

}  // namespace
}  // namespace qvl
