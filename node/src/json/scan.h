// Byte-level helpers shared by the parser and the writer (internal to the
// json module): word-at-a-time scanning and UTF-8 validation.
//
// The scanning tests 8 bytes at once with portable integer arithmetic, so the
// same code runs natively and in WebAssembly; a word is loaded with memcpy
// (no alignment or aliasing assumptions) and only ever tested for "any byte
// matches", which makes byte order irrelevant.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace qvl::json::scan {

inline constexpr uint64_t kOnes = 0x0101010101010101ull;
inline constexpr uint64_t kHighs = 0x8080808080808080ull;

inline uint64_t load8(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

// Nonzero iff some byte of x is below n (n <= 128).
constexpr uint64_t any_below(uint64_t x, uint8_t n) { return (x - kOnes * n) & ~x & kHighs; }
// Nonzero iff some byte of x equals c.
constexpr uint64_t any_equal(uint64_t x, uint8_t c) {
  uint64_t y = x ^ (kOnes * c);
  return (y - kOnes) & ~y & kHighs;
}

// Nonzero iff some byte of x is special inside a JSON string: a control
// byte, `"`, `\` or a non-ASCII byte.
constexpr uint64_t any_special(uint64_t x) {
  return any_below(x, 0x20) | any_equal(x, '"') | any_equal(x, '\\') | (x & kHighs);
}

// Advances p to the first special byte (see any_special) or to end; false
// when it reaches end. The lowest flagged byte of a word is exact (the
// tests only over-report bytes above a true match), so on a little-endian
// machine it is the first special byte.
inline bool find_special(const char*& p, const char* end) {
  while (end - p >= 8) {
    uint64_t m = any_special(load8(p));
    if (m != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        p += std::countr_zero(m) / 8;
        return true;
      }
      break;
    }
    p += 8;
  }
  for (; p < end; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return true;
  }
  return false;
}

// The length (2 to 4) of the well-formed UTF-8 sequence of a non-ASCII
// lead byte at p, or 0 when the bytes at p are not one (overlong forms,
// surrogates U+D800..U+DFFF and code points above U+10FFFF are refused).
inline size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  size_t avail = static_cast<size_t>(end - p);
  auto cont = [&](size_t i) { return i < avail && (p[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Whether `s` is well-formed UTF-8 throughout (the rule of utf8_sequence).
inline bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const size_t n = utf8_sequence(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

}  // namespace qvl::json::scan
