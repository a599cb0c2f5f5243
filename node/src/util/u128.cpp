/*
 * Converts between decimal text and 128-bit integers one digit at a time, with the 64-bit reader
 * narrowing the 128-bit result after a range check.
 */
#include "util/u128.h"

namespace qvl {

std::optional<u128> parse_u128(std::string_view text) {
  if (text.empty()) return std::nullopt;
  u128 v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    u128 next;
    if (__builtin_mul_overflow(v, u128{10}, &next)) return std::nullopt;
    if (__builtin_add_overflow(next, u128(c - '0'), &next)) return std::nullopt;
    v = next;
  }
  return v;
}

std::optional<uint64_t> parse_u64(std::string_view text) {
  auto v = parse_u128(text);
  if (!v || *v > UINT64_MAX) return std::nullopt;
  return static_cast<uint64_t>(*v);
}

std::string to_string_u128(u128 v) {
  // The largest value has 39 digits; no terminator is written.
  char buf[40];
  char* p = buf + sizeof buf;
  // The body runs before the test so that 0 gives "0".
  do {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  return std::string(p, buf + sizeof buf);
}

}  // namespace qvl
