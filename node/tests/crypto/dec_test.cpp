// Dec reads back what Enc writes, form by form, and refuses short input,
// bad flag bytes, impossible counts and trailing bytes with fixed texts.
#include "crypto/dec.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "crypto/enc.h"
#include "util/hex.h"

namespace qvl {
namespace {

// The encoding carries no field names or types, so the reads must follow the writes in exactly the
// same order and form.
TEST(Dec, ReadsBackEveryFormEncWrites) {
  Hash h{};
  h[0] = 0xab;
  h[31] = 0x01;
  Address a;
  a.bytes[0] = 0x10;
  a.bytes[32] = 0xff;
  // All sixteen bytes differ, so swapped halves or a wrong byte order would show.
  const u128 big = (u128{0x0102030405060708ULL} << 64) | 0x090a0b0c0d0e0f10ULL;
  const Bytes encoded = Enc()
                            .u8(0xfe)
                            .boolean(true)
                            .u32(0xdeadbeef)
                            .u64(std::numeric_limits<uint64_t>::max())
                            .i64(-2)
                            .u128(big)
                            .hash32(h)
                            .addr(a)
                            .bytes(as_bytes("key"))
                            .str("")
                            .opt_u64(std::nullopt)
                            .opt_hash32(h)
                            .addrs(std::vector<Address>{a, a})
                            .finish();
  Dec d(encoded);
  EXPECT_EQ(*d.u8(), 0xfe);
  EXPECT_EQ(*d.boolean(), true);
  EXPECT_EQ(*d.u32(), 0xdeadbeefu);
  EXPECT_EQ(*d.u64(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(*d.i64(), -2);
  EXPECT_TRUE(*d.u128() == big);
  EXPECT_EQ(*d.hash32(), h);
  EXPECT_EQ(*d.addr(), a);
  EXPECT_EQ(*d.bytes(), Bytes({'k', 'e', 'y'}));
  EXPECT_EQ(*d.str(), "");
  // An optional field is read in two steps: the flag, then the value only if the flag is true. The
  // absent u64 is its flag byte alone, so the next read is already the flag of the hash.
  EXPECT_EQ(*d.presence(), false);
  EXPECT_EQ(*d.presence(), true);
  EXPECT_EQ(*d.hash32(), h);
  // A list is a u32 count followed by its elements, which the caller reads one by one.
  EXPECT_EQ(*d.count(), 2u);
  EXPECT_EQ(*d.addr(), a);
  EXPECT_EQ(d.remaining(), Address::kSize);
  // One address is still unread, so end() fails. It consumes nothing: the skip that follows still
  // finds the whole address, and only then does end() succeed.
  EXPECT_EQ(d.end().error().message(), "trailing bytes in encoding");
  EXPECT_TRUE(d.skip(Address::kSize).ok());
  EXPECT_TRUE(d.end().ok());
}

TEST(Dec, RefusesMalformedInputWithFixedTexts) {
  struct Case {
    const char* what;
    std::string hex;
    std::function<Status(Dec&)> read;
    std::string message;
  };
  // Drops the value and keeps the error, so that reads with different result types fit the one
  // function type in the table.
  auto as_status = [](auto r) -> Status { return r.ok() ? Status() : Status(r.error()); };
  // Each row breaks one rule. The length ffffffff is there for overflow: added to the four bytes
  // already read, it would wrap to 3 in 32 bits and seem to fit the five-byte input. The count of
  // 5 has no bytes after it and is refused by count() itself, before an element is read.
  const Case cases[] = {
      {"u32 of three bytes", "000000", [&](Dec& d) { return as_status(d.u32()); }, "encoding ends early"},
      {"hash of 31 bytes", std::string(62, '0'), [&](Dec& d) { return as_status(d.hash32()); },
       "encoding ends early"},
      {"bytes longer than the input",
       "00000005"
       "0102",
       [&](Dec& d) { return as_status(d.bytes()); }, "encoding ends early"},
      {"a length near 2^32",
       "ffffffff"
       "00",
       [&](Dec& d) { return as_status(d.bytes()); }, "encoding ends early"},
      {"bool 2", "02", [&](Dec& d) { return as_status(d.boolean()); }, "bad bool"},
      {"presence 2", "02", [&](Dec& d) { return as_status(d.presence()); }, "bad option flag"},
      {"count past the input", "00000005", [&](Dec& d) { return as_status(d.count()); }, "bad count"},
      {"empty input", "", [&](Dec& d) { return as_status(d.u8()); }, "encoding ends early"},
  };
  for (const auto& c : cases) {
    const Bytes in = *hex::decode(c.hex);
    Dec d(in);
    Status s = c.read(d);
    ASSERT_FALSE(s.ok()) << c.what;
    EXPECT_EQ(s.error().message(), c.message) << c.what;
  }
}

}  // namespace
}  // namespace qvl
