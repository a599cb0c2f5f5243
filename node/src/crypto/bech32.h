// Bech32m (BIP-350): the checksummed text form of byte strings, with the
// helpers of BIP-173 that it is built from.
//
// Generic: any human-readable part (hrp) and any data; the address rules
// (prefixes, a 33-byte payload, their messages) sit on top in address.h.
// Everything here is pure and allocation-free unless it returns a container.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvl::crypto {

inline constexpr std::string_view kBech32Charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
inline constexpr uint32_t kBech32mConst = 0x2bc830a3;
inline constexpr size_t kBech32MaxLength = 90;
inline constexpr size_t kBech32ChecksumLength = 6;

// BIP-173 bit regrouping from `from`-bit to `to`-bit values (1..8 each),
// most significant bits first. With `pad`, leftover bits are emitted shifted
// up to a full group; without, leftover bits of `from` or more, or any that
// are not zero, are a failure. An input value of `from` bits or more is a
// failure. Writes into `out` and returns the count; nullopt on failure or
// when `out` is too small.
std::optional<size_t> convert_bits(std::span<const uint8_t> in, int from, int to, bool pad,
                                   std::span<uint8_t> out);
std::optional<std::vector<uint8_t>> convert_bits(std::span<const uint8_t> in, int from, int to, bool pad);

// The high bits (c >> 5) of each hrp character, a zero, then the low bits
// (c & 31) of each.
std::vector<uint8_t> bech32_hrp_expand(std::string_view hrp);
// The BCH checksum polynomial of BIP-173 over 5-bit values, started from 1.
uint32_t bech32_polymod(std::span<const uint8_t> values);

// Why a text is not bech32m, in the order the decoder checks.
enum class Bech32Fault : uint8_t {
  kNone,
  kNotPrintable,  // a byte outside 0x21..0x7e
  kTooLong,       // more than kBech32MaxLength characters
  kMixedCase,     // both an upper- and a lower-case letter
  kNoSeparator,   // no '1'
  kTooShort,      // empty hrp, or fewer than 6 characters after the last '1'
  kBadCharacter,  // a data character outside the character set
  kBadChecksum,   // the checksum does not hold with the bech32m constant
};

// A generic English text for a fault (callers with their own wording, such as
// the address reader, map the fault themselves).
std::string_view bech32_fault_text(Bech32Fault fault);

struct Bech32Decoded {
  Bech32Fault fault = Bech32Fault::kNone;
  char bad_char = 0;  // for kBadCharacter: the character, lower-cased
  std::string hrp;    // lower-cased
  // The 5-bit data values without the checksum.
  std::array<uint8_t, kBech32MaxLength> values{};
  size_t size = 0;

  bool ok() const { return fault == Bech32Fault::kNone; }
  std::span<const uint8_t> data() const { return {values.data(), size}; }
};

// Decodes a bech32m text exactly as given (no trimming). Upper-case text is
// accepted and read as lower case.
Bech32Decoded bech32m_decode(std::string_view text);

// hrp, "1", the data characters and the six checksum characters. The hrp is
// used unchanged. Precondition: every value is below 32.
std::string bech32m_encode(std::string_view hrp, std::span<const uint8_t> values);

}  // namespace qvl::crypto
