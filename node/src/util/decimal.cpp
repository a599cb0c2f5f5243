/*
 * Accumulates digits left to right and reports overflow only after the scan, so a bad digit
 * further on takes precedence.
 */
#include "util/decimal.h"

namespace qvl::decimal {

Result<uint64_t> parse_u64(std::string_view s, bool allow_plus) {
  if (s.empty()) return Error("cannot parse integer from empty string");
  if (allow_plus && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty()) return Error("invalid digit found in string");
  }
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return Error("invalid digit found in string");
    const auto d = static_cast<uint64_t>(c - '0');
    // Dividing keeps the test itself from wrapping: at v = 1844674407370955161, d = 5 fits and d =
    // 6 overflows.
    if (v > (UINT64_MAX - d) / 10) overflow = true;
    v = v * 10 + d;
  }
  if (overflow) return Error("number too large to fit in target type");
  return v;
}

}  // namespace qvl::decimal
