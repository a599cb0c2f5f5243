#include "util/hex.h"

#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

namespace qvl {
namespace {

TEST(Hex, EncodesLowercaseTwoDigitsPerByte) {
  Bytes b = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex::encode(b), "000fa0ff");
  EXPECT_EQ(hex::encode({}), "");
}

TEST(Hex, DecodesEitherCase) {
  auto r = hex::decode("00Ff0aA0");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (Bytes{0x00, 0xff, 0x0a, 0xa0}));
  EXPECT_TRUE(hex::decode("")->empty());
}

TEST(Hex, RefusesWithFixedMessagesInCheckOrder) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"abc", "Odd number of digits"},
      {"0x", "Invalid character 'x' at position 1"},
      {"0x00", "Invalid character 'x' at position 1"},
      {"zz0", "Odd number of digits"},  // odd length wins over a bad digit
      {" 00 ", "Invalid character ' ' at position 0"},
      {"00g0", "Invalid character 'g' at position 2"},
      {"000G", "Invalid character 'G' at position 3"},
      {"0\n", "Invalid character '\\x0a' at position 1"},
      {"0'", "Invalid character '\\'' at position 1"},
  };
  for (const auto& c : cases) {
    auto r = hex::decode(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(Hex, NonAsciiByteIsEscapedInTheMessage) {
  auto r = hex::decode("\xc3\xa9");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Invalid character '\\xc3' at position 0");
}

// The kernels against a decoder written for obviousness, not speed: one
// character at a time, the first bad one named.
Result<Bytes> reference_decode(std::string_view text) {
  if (text.size() % 2 != 0) return Error("Odd number of digits");
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  for (size_t i = 0; i < text.size(); i += 2) {
    for (size_t j = i; j < i + 2; ++j)
      if (value(text[j]) < 0)
        return Error(fmt::format("Invalid character {} at position {}",
                                 hex::quote_char(static_cast<uint8_t>(text[j])), j));
    out.push_back(static_cast<uint8_t>(value(text[i]) * 16 + value(text[i + 1])));
  }
  return out;
}

std::string reference_encode(ByteView b) {
  std::string s;
  for (uint8_t x : b) s += fmt::format("{:02x}", x);
  return s;
}

std::vector<cpu::Kernel> runnable_kernels() {
  std::vector<cpu::Kernel> ks;
  for (auto k : {cpu::Kernel::kPortable, cpu::Kernel::kAvx2, cpu::Kernel::kAvx512})
    if (cpu::can_run(k)) ks.push_back(k);
  return ks;
}

Result<Bytes> kernel_decode(std::string_view text, cpu::Kernel k) {
  if (text.size() % 2 != 0) return Error("Odd number of digits");
  Bytes out(text.size() / 2);
  QVL_TRY(hex::kernels::decode_into(text, out, k));
  return out;
}

void expect_same(const Result<Bytes>& got, const Result<Bytes>& want, const std::string& what) {
  ASSERT_EQ(got.ok(), want.ok()) << what;
  if (want.ok())
    EXPECT_EQ(*got, *want) << what;
  else
    EXPECT_EQ(got.error().message(), want.error().message()) << what;
}

// Lengths in bytes that end in every part of the vector kernels: whole
// 32-byte steps, the 16-byte step, the byte-at-a-time tail, and none.
constexpr size_t kLengths[] = {0, 1, 7, 15, 16, 17, 31, 32, 33, 47, 48, 49, 63, 64, 65, 100, 1312, 2420};

TEST(Hex, EveryKernelDecodesAndEncodesLikeTheReference) {
  std::mt19937 rng(7);
  for (cpu::Kernel k : runnable_kernels()) {
    for (size_t n : kLengths) {
      Bytes b(n);
      for (auto& x : b) x = static_cast<uint8_t>(rng());
      std::string text(2 * n, '\0');
      hex::kernels::encode_into(b, text.data(), k);
      const std::string what = fmt::format("{} n={}", cpu::kernel_name(k), n);
      EXPECT_EQ(text, reference_encode(b)) << what;
      // Mixed case reads the same.
      std::string mixed = text;
      for (size_t i = 0; i < mixed.size(); ++i)
        if (rng() % 2) mixed[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[i])));
      expect_same(kernel_decode(mixed, k), reference_decode(mixed), what);
      expect_same(kernel_decode(mixed, k), b, what);
    }
  }
}

// Every byte value that is not a hex digit, at a position in each part of
// the kernels (first in a 32-byte step, inside it, in the 16-byte step, in
// the tail; high and low digit), alone and with a second bad byte after
// it: the verdict and the message are the reference's. All 256 byte
// values run, so the neighbours of the digit ranges ('/' ':' '@' 'G' '`'
// 'g'), the bytes that differ from a digit only in bit 5 and the bytes
// with the high bit set are among them.
TEST(Hex, EveryBadByteAtEveryKindOfPositionFailsAsTheReference) {
  const std::string good = [] {
    std::string s;
    for (int i = 0; i < 2 * 81; ++i) s.push_back("0123456789abcdefABCDEF"[i % 22]);
    return s;
  }();  // 81 bytes: two 32-byte steps, a 16-byte step and one tail byte
  const size_t positions[] = {0, 1, 2, 31, 63, 64, 65, 127, 128, 129, 150, 159, 160, 161};
  for (cpu::Kernel k : runnable_kernels()) {
    for (int c = 0; c < 256; ++c) {
      for (size_t at : positions) {
        std::string text = good;
        text[at] = static_cast<char>(c);
        const std::string what = fmt::format("{} byte {:#04x} at {}", cpu::kernel_name(k), c, at);
        expect_same(kernel_decode(text, k), reference_decode(text), what);
        if (at + 3 < text.size()) {
          text[at + 3] = 'z';
          expect_same(kernel_decode(text, k), reference_decode(text), what + " and a 'z' after it");
        }
      }
    }
    // Odd lengths fail before any digit is looked at.
    expect_same(kernel_decode(good.substr(0, 65), k), reference_decode(good.substr(0, 65)), "odd");
  }
}

}  // namespace
}  // namespace qvl
