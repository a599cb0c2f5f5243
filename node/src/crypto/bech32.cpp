/*
 * Converts between 5-bit values and checksummed text, and regroups bits between widths so that
 * bytes can be carried as such values. Encoder and decoder run the same checksum step over the
 * prefix and then the data. The decoder stops at the first check that fails and leaves the reason
 * in its result. Regrouping is a separate call that neither of them makes.
 */
#include "crypto/bech32.h"

#include "util/fault.h"

namespace qvl::crypto {
namespace {

constexpr uint32_t kGenerator[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};

// Keeps a 30-bit remainder: the top five bits come off, the other 25 move up, value enters at the
// bottom, and each bit set in top folds in its kGenerator word.
inline uint32_t polymod_step(uint32_t chk, uint8_t value) {
  const uint32_t top = chk >> 25;
  chk = (chk & 0x1ffffff) << 5 ^ value;
  for (int i = 0; i < 5; ++i)
    if ((top >> i) & 1) chk ^= kGenerator[i];
  return chk;
}

// The polymod over the expanded hrp, without building the expansion.
uint32_t polymod_hrp(std::string_view hrp) {
  uint32_t chk = 1;
  for (char c : hrp) chk = polymod_step(chk, static_cast<uint8_t>(c) >> 5);
  chk = polymod_step(chk, 0);
  for (char c : hrp) chk = polymod_step(chk, static_cast<uint8_t>(c) & 31);
  return chk;
}

// Character value, or -1 outside the character set (lower case only).
constexpr std::array<int8_t, 128> kCharValue = [] {
  std::array<int8_t, 128> t{};
  // Zero is a real value, that of 'q', so unused slots need -1.
  t.fill(-1);
  for (size_t i = 0; i < kBech32Charset.size(); ++i)
    t[static_cast<uint8_t>(kBech32Charset[i])] = static_cast<int8_t>(i);
  return t;
}();

}  // namespace

std::optional<size_t> convert_bits(std::span<const uint8_t> in, int from, int to, bool pad,
                                   std::span<uint8_t> out) {
  QVL_INVARIANT(from >= 1 && from <= 8 && to >= 1 && to <= 8, "convert_bits widths must be 1..8");
  uint32_t acc = 0;
  int bits = 0;
  size_t n = 0;
  const uint32_t maxv = (1u << to) - 1;
  for (uint8_t v : in) {
    if (v >> from) return std::nullopt;
    acc = (acc << from | v) & 0xffff;  // at most from + to - 1 < 16 live bits
    bits += from;
    while (bits >= to) {
      bits -= to;
      if (n == out.size()) return std::nullopt;
      out[n++] = static_cast<uint8_t>((acc >> bits) & maxv);
    }
  }
  if (pad) {
    if (bits > 0) {
      if (n == out.size()) return std::nullopt;
      // acc may still hold emitted bits above the leftover ones; the mask drops them. 33 bytes
      // give 52 full 5-bit groups and 4 spare bits, shifted up by 1 into a 53rd.
      out[n++] = static_cast<uint8_t>((acc << (to - bits)) & maxv);
    }
  } else if (bits >= from || ((acc << (to - bits)) & maxv) != 0) {
    // Going back, 53 groups hold 265 bits: 33 bytes and one spare bit, which must be zero. Without
    // this refusal, different inputs could give the same bytes.
    return std::nullopt;
  }
  return n;
}

std::optional<std::vector<uint8_t>> convert_bits(std::span<const uint8_t> in, int from, int to, bool pad) {
  QVL_INVARIANT(from >= 1 && from <= 8 && to >= 1 && to <= 8, "convert_bits widths must be 1..8");
  // Rounded up so the padded form has room: 33 bytes to 5 bits is (264 + 4) / 5 = 53.
  std::vector<uint8_t> out((in.size() * from + to - 1) / to);
  auto n = convert_bits(in, from, to, pad, out);
  if (!n) return std::nullopt;
  out.resize(*n);
  return out;
}

std::vector<uint8_t> bech32_hrp_expand(std::string_view hrp) {
  std::vector<uint8_t> out;
  out.reserve(2 * hrp.size() + 1);
  for (char c : hrp) out.push_back(static_cast<uint8_t>(c) >> 5);
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<uint8_t>(c) & 31);
  return out;
}

uint32_t bech32_polymod(std::span<const uint8_t> values) {
  uint32_t chk = 1;
  for (uint8_t v : values) chk = polymod_step(chk, v);
  return chk;
}

std::string_view bech32_fault_text(Bech32Fault fault) {
  switch (fault) {
    case Bech32Fault::kNone: return "valid";
    case Bech32Fault::kNotPrintable: return "character outside printable ASCII";
    case Bech32Fault::kTooLong: return "text too long";
    case Bech32Fault::kMixedCase: return "mixed upper and lower case";
    case Bech32Fault::kNoSeparator: return "no separator";
    case Bech32Fault::kTooShort: return "empty prefix or data too short";
    case Bech32Fault::kBadCharacter: return "invalid data character";
    case Bech32Fault::kBadChecksum: return "invalid checksum";
  }
  return "invalid";
}

Bech32Decoded bech32m_decode(std::string_view text) {
  Bech32Decoded r;
  bool lower = false, upper = false;
  for (char ch : text) {
    const auto c = static_cast<uint8_t>(ch);
    if (c < 0x21 || c > 0x7e) {
      r.fault = Bech32Fault::kNotPrintable;
      return r;
    }
    lower |= c >= 'a' && c <= 'z';
    upper |= c >= 'A' && c <= 'Z';
  }
  // Also bounds the writes below: data_len stays under the size of values.
  if (text.size() > kBech32MaxLength) {
    r.fault = Bech32Fault::kTooLong;
    return r;
  }
  if (lower && upper) {
    r.fault = Bech32Fault::kMixedCase;
    return r;
  }
  // The character set has no '1' but the prefix may, so the last one separates.
  const size_t sep = text.rfind('1');
  if (sep == std::string_view::npos) {
    r.fault = Bech32Fault::kNoSeparator;
    return r;
  }
  const size_t data_len = text.size() - sep - 1;
  if (sep == 0 || data_len < kBech32ChecksumLength) {
    r.fault = Bech32Fault::kTooShort;
    return r;
  }
  auto to_lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  r.hrp.resize(sep);
  for (size_t i = 0; i < sep; ++i) r.hrp[i] = to_lower(text[i]);
  uint32_t chk = polymod_hrp(r.hrp);
  for (size_t i = 0; i < data_len; ++i) {
    const char c = to_lower(text[sep + 1 + i]);
    const int v = kCharValue[static_cast<uint8_t>(c)];  // c is printable ASCII here
    if (v < 0) {
      r.fault = Bech32Fault::kBadCharacter;
      r.bad_char = c;
      return r;
    }
    // The checksum values land here too; size is set only once the checksum holds, so data()
    // leaves them out and is empty after a fault.
    r.values[i] = static_cast<uint8_t>(v);
    chk = polymod_step(chk, static_cast<uint8_t>(v));
  }
  if (chk != kBech32mConst) {
    r.fault = Bech32Fault::kBadChecksum;
    return r;
  }
  r.size = data_len - kBech32ChecksumLength;
  return r;
}

std::string bech32m_encode(std::string_view hrp, std::span<const uint8_t> values) {
  std::string out;
  out.reserve(hrp.size() + 1 + values.size() + kBech32ChecksumLength);
  out.append(hrp);
  out.push_back('1');
  uint32_t chk = polymod_hrp(hrp);
  for (uint8_t v : values) {
    QVL_INVARIANT(v < 32, "bech32 data value out of range");
    chk = polymod_step(chk, v);
    out.push_back(kBech32Charset[v]);
  }
  // Six zero steps make room for the 30 checksum bits; with the real values in their place, the
  // decoder ends on kBech32mConst.
  for (size_t i = 0; i < kBech32ChecksumLength; ++i) chk = polymod_step(chk, 0);
  chk ^= kBech32mConst;
  // Highest five bits first: i = 0 shifts by 25, i = 5 by 0.
  for (size_t i = 0; i < kBech32ChecksumLength; ++i)
    out.push_back(kBech32Charset[(chk >> (5 * (5 - i))) & 31]);
  return out;
}

}  // namespace qvl::crypto
