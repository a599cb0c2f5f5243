// Address: 33 bytes naming an account, a validator, a guardian, an heir or an
// asset issuer: the key's algorithm id byte, then SHA3-256(id byte || public
// key). A plain copyable value.
//
// Addresses order by their 33 raw bytes compared as unsigned bytes from the
// id byte on, which is the order of every set and map keyed by address.
//
// Text forms: 66 lowercase hex characters (every JSON file, message and log
// line; also what operator<< and fmt print), and bech32m under the prefix
// "qvlr" (main network, chain id "quorveler-1") or "tqvlr" (every other
// chain), the checksummed form users read and type. Every address a reader
// here returns has a known id byte (1, 2 or 16). Readers fail with fixed
// plain-English messages and have no partial results; untrusted text that a
// message repeats is escaped and cut short, so a message never carries
// control characters.
#pragma once

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <string>
#include <string_view>

#include "util/bytes.h"
#include "util/result.h"

namespace qvl {

struct PrefixedAddress;

struct Address {
  static constexpr size_t kSize = 33;
  static constexpr std::string_view kMainPrefix = "qvlr";
  static constexpr std::string_view kTestPrefix = "tqvlr";
  static constexpr std::string_view kMainChainId = "quorveler-1";

  std::array<uint8_t, kSize> bytes{};

  uint8_t alg_id() const { return bytes[0]; }
  bool operator==(const Address&) const = default;
  // Unsigned bytes from the first; written out because not every standard
  // library in use compares std::array three-way. The first eight bytes,
  // read big-endian, decide almost every comparison of two addresses (the
  // id byte, then hash bytes) without a call; the rest only on a tie.
  friend std::strong_ordering operator<=>(const Address& a, const Address& b) {
    const uint64_t x = prefix(a), y = prefix(b);
    if (x != y) return x < y ? std::strong_ordering::less : std::strong_ordering::greater;
    const int c = std::memcmp(a.bytes.data() + 8, b.bytes.data() + 8, kSize - 8);
    return c < 0   ? std::strong_ordering::less
           : c > 0 ? std::strong_ordering::greater
                   : std::strong_ordering::equal;
  }
  static uint64_t prefix(const Address& a) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v = (v << 8) | a.bytes[i];
    return v;
  }

  // Whether an id byte names an enabled algorithm: 1 (ML-DSA-44), 2
  // (ML-DSA-65) or 16 (SLH-DSA-SHA2-128s).
  static bool known_alg_id(uint8_t id) { return id == 1 || id == 2 || id == 16; }

  // id byte, then SHA3-256 of the id byte and the public key as stored (no
  // length prefix). Takes the id byte of an Alg rather than the Alg itself;
  // neither the id nor the key length is checked. Never fails.
  static Address from_pubkey(uint8_t alg_id, ByteView public_key);

  // The hex form; white space at both ends and leading "0x" pairs are
  // removed, digits of either case are read.
  static Result<Address> from_hex(std::string_view text);
  // The bech32m form under any prefix; the prefix is returned lower-cased
  // for the caller to compare with its chain's.
  static Result<PrefixedAddress> from_bech32(std::string_view text);
  // User input in either form: bech32m when it begins (in any case) with
  // "qvlr1" or "tqvlr1", hex otherwise. Either network's prefix is accepted.
  static Result<Address> parse_any(std::string_view text);

  // An address typed by a person for a network whose prefix is
  // `expected_prefix`: white space trimmed; text that begins (in any case)
  // with "qvlr1" or "tqvlr1" is read as bech32m (from_bech32's failures)
  // and must carry the expected prefix ("this is a mainnet address, but this
  // network uses tqvlr1... addresses"); anything else is read as hex when
  // `allow_hex`, else refused ("addresses are written tqvlr1... (with a
  // checksum); raw hex is not accepted here").
  static Result<Address> parse_user(std::string_view text, std::string_view expected_prefix, bool allow_hex);
  // kMainPrefix when chain_id is exactly kMainChainId, else kTestPrefix.
  static std::string_view prefix_for(std::string_view chain_id);

  std::string to_hex() const;
  // The prefix is used unchanged (callers pass kMainPrefix or kTestPrefix).
  std::string to_bech32(std::string_view prefix) const;
  // to_bech32 under "qvlr" when chain_id is exactly "quorveler-1", else "tqvlr".
  std::string display_for(std::string_view chain_id) const;
};

struct PrefixedAddress {
  std::string prefix;
  Address address;
  bool operator==(const PrefixedAddress&) const = default;
};

// Debug output (tests, logs): the hex form.
std::ostream& operator<<(std::ostream& os, const Address& a);

}  // namespace qvl

template <>
struct fmt::formatter<qvl::Address> : fmt::formatter<std::string_view> {
  auto format(const qvl::Address& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_hex(), ctx);
  }
};
