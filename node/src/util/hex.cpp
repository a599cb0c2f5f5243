#include "util/hex.h"

#include <fmt/format.h>

namespace qvl::hex {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int nibble(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(static_cast<uint8_t>(text[2 * i]));
    if (hi < 0) return fail("Invalid character {} at position {}", quote_char(text[2 * i]), 2 * i);
    int lo = nibble(static_cast<uint8_t>(text[2 * i + 1]));
    if (lo < 0) return fail("Invalid character {} at position {}", quote_char(text[2 * i + 1]), 2 * i + 1);
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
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
