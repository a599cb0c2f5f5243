#include "util/hex.h"

#include <fmt/format.h>

#include <array>

namespace qvl::hex {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Digit values, 0xff for a byte that is not a hex digit.
constexpr auto kNibble = [] {
  std::array<uint8_t, 256> t{};
  t.fill(0xff);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<uint8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<uint8_t>(c - 'A' + 10);
  return t;
}();

}  // namespace

void encode_to(ByteView bytes, std::string& out) {
  size_t at = out.size();
  out.resize(at + 2 * bytes.size());
  for (uint8_t b : bytes) {
    out[at++] = kDigits[b >> 4];
    out[at++] = kDigits[b & 15];
  }
}

std::string encode(ByteView bytes) {
  std::string out;
  encode_to(bytes, out);
  return out;
}

std::string quote_char(uint8_t c) {
  if (c == '\'' || c == '\\') return fmt::format("'\\{}'", static_cast<char>(c));
  if (c >= 0x20 && c < 0x7f) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("'\\x{:02x}'", c);
}

Status decode_into(std::string_view text, std::span<uint8_t> out) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  // A bad digit sets the high bits of `bad`; the loop stays branch-free and
  // the slow scan below runs only to name the first bad byte.
  uint8_t bad = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const uint8_t hi = kNibble[p[2 * i]], lo = kNibble[p[2 * i + 1]];
    bad |= hi | lo;
    out[i] = static_cast<uint8_t>(hi << 4 | (lo & 0x0f));
  }
  if (bad & 0xf0) {
    for (size_t i = 0; i < 2 * out.size(); ++i)
      if (kNibble[p[i]] == 0xff) return fail("Invalid character {} at position {}", quote_char(p[i]), i);
  }
  return {};
}

Result<Bytes> decode(std::string_view text) {
  if (text.size() % 2 != 0) return Error("Odd number of digits");
  Bytes out(text.size() / 2);
  QVL_TRY(decode_into(text, out));
  return out;
}

}  // namespace qvl::hex
