#include "crypto/enc.h"

#include <gtest/gtest.h>

#include "util/hex.h"

namespace qvl {
namespace {

TEST(Enc, TagIsRawAndFirst) {
  EXPECT_EQ(hex::encode(Enc("QVL-TX").u8(1).finish()), "51564c2d545801");
}

}  // namespace
}  // namespace qvl
