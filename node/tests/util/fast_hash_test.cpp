// The lookup hash: every byte and the length count.
#include "util/fast_hash.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace qvl {
namespace {

TEST(FastHash, EveryByteAndTheLengthCount) {
  std::string bytes(200, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 255 + 1);  // never a zero byte
  std::set<uint64_t> seen;
  // Every prefix (the 32-byte blocks, the 8-byte words, the tail, the empty
  // text), and every prefix padded with a zero byte, differ.
  for (size_t n = 0; n <= bytes.size(); ++n) {
    const std::string_view prefix(bytes.data(), n);
    EXPECT_EQ(fast_hash(prefix), fast_hash(std::string(prefix)));
    EXPECT_TRUE(seen.insert(fast_hash(prefix)).second) << n;
    EXPECT_TRUE(seen.insert(fast_hash(std::string(prefix) + '\0')).second) << n;
  }
  // One bit changed anywhere changes the hash.
  const uint64_t whole = fast_hash(bytes);
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::string flipped = bytes;
    flipped[i] ^= 0x10;
    EXPECT_NE(fast_hash(flipped), whole) << i;
  }
}

}  // namespace
}  // namespace qvl
