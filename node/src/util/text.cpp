/*
 * Recognises, cleans and reads text that comes from outside. The trimmer strips one encoded space
 * at a time from the front and then the back, using two helpers that share one table of UTF-8
 * forms. The echo function escapes byte by byte, so malformed UTF-8 needs no special case. The
 * decimal reader refuses at the first bad byte or excess value. The functions share no state.
 */
#include "util/text.h"

#include <fmt/format.h>

namespace qvl::text {

namespace {

// Unicode White_Space at the start of `s`: the length of its UTF-8 form, or 0.
size_t space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  // Reads past the end give 0, which matches no byte tested below, so a sequence cut short counts
  // as no space.
  const auto b = [&](size_t i) { return i < s.size() ? static_cast<uint8_t>(s[i]) : 0; };
  const uint8_t c = b(0);
  if ((c >= 0x09 && c <= 0x0d) || c == 0x20) return 1;
  if (c == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;  // U+0085, U+00A0
  if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;    // U+1680
  if (c == 0xe2 && b(1) == 0x80) {                            // U+2000-200A, U+2028, U+2029, U+202F
    const uint8_t t = b(2);
    if ((t >= 0x80 && t <= 0x8a) || t == 0xa8 || t == 0xa9 || t == 0xaf) return 3;
  }
  if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// The same at the end: the UTF-8 forms above are 1 to 3 bytes long.
size_t space_at_back(std::string_view s) {
  // The match must fill the whole suffix: for " ab" the 3-byte suffix starts with a space of
  // length 1, so nothing is trimmed.
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (space_at_front(s.substr(s.size() - n)) == n) return n;
  return 0;
}

}  // namespace

std::string_view trim_space(std::string_view s) {
  for (size_t n; (n = space_at_front(s)) > 0;) s.remove_prefix(n);
  for (size_t n; (n = space_at_back(s)) > 0;) s.remove_suffix(n);
  return s;
}

std::string printable(std::string_view s, size_t max) {
  std::string out;
  const size_t n = std::min(s.size(), max);
  out.reserve(n + 3);
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\' || c == '\'' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  if (s.size() > max) out += "...";
  return out;
}

std::optional<uint64_t> plus_decimal(std::string_view s, uint64_t max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d before computing it: with v = 1844674407370955161, d = 5 passes and d = 6
    // is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
    if (v > max) return std::nullopt;
  }
  return v;
}

}  // namespace qvl::text
