/*
 * Derives addresses from public keys and converts them to and from hex and bech32m text. The two
 * general readers trim the text, look at its first characters and hand it to the bech32m or the
 * hex reader, and both of those check length and algorithm id before returning an address. The
 * bech32m reader also returns the prefix it found, which lets the reader for typed input reject an
 * address of the other network.
 */
#include "crypto/address.h"

#include <ostream>

#include "crypto/bech32.h"
#include "crypto/keccak.h"
#include "util/fault.h"
#include "util/hex.h"
#include "util/text.h"

namespace qvl {
namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

Error unknown_alg(uint8_t id) { return fail("unknown or disabled algorithm id 0x{:02x}", id); }

// Folds only the ASCII capitals of `s`; `lower_prefix` must already be lower case or it can never
// match.
bool starts_with_nocase(std::string_view s, std::string_view lower_prefix) {
  if (s.size() < lower_prefix.size()) return false;
  for (size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

}  // namespace

Address Address::from_pubkey(uint8_t alg_id, ByteView public_key) {
  crypto::Sha3_256 h;
  // The id byte goes into the hash as well as in front of it, so one key under two algorithm ids
  // gives addresses that differ beyond their first byte.
  h.update(ByteView(&alg_id, 1));
  h.update(public_key);
  const Hash digest = h.finish();
  Address a;
  a.bytes[0] = alg_id;
  std::copy(digest.begin(), digest.end(), a.bytes.begin() + 1);
  return a;
}

Result<Address> Address::from_hex(std::string_view text) {
  text = text::trim_space(text);
  while (text.starts_with("0x")) text.remove_prefix(2);
  if (text.size() % 2 != 0) return Error("Odd number of digits");
  // Two digits for each of 33 bytes make 66.
  if (text.size() != 2 * kSize) {
    // Bad digits are reported before the length; nothing is decoded (or
    // allocated) for a text that cannot be an address.
    for (size_t i = 0; i < text.size(); ++i)
      if (!is_hex_digit(text[i]))
        return fail("Invalid character {} at position {}", hex::quote_char(static_cast<uint8_t>(text[i])), i);
    return Error("address must be 33 bytes");
  }
  Address a;
  QVL_TRY(hex::decode_into(text, a.bytes));
  if (!known_alg_id(a.bytes[0])) return unknown_alg(a.bytes[0]);
  return a;
}

Result<PrefixedAddress> Address::from_bech32(std::string_view text) {
  text = text::trim_space(text);
  const crypto::Bech32Decoded d = crypto::bech32m_decode(text);
  // Every fault returns, so the code after the switch sees only text that decoded with a correct
  // checksum.
  switch (d.fault) {
    case crypto::Bech32Fault::kNone: break;
    case crypto::Bech32Fault::kNotPrintable:
      return Error("address contains a character that is not printable ASCII");
    case crypto::Bech32Fault::kTooLong: return Error("address text is too long");
    case crypto::Bech32Fault::kMixedCase: return Error("address mixes upper and lower case");
    case crypto::Bech32Fault::kNoSeparator: return Error("not a bech32m address (no separator)");
    case crypto::Bech32Fault::kTooShort: return Error("not a bech32m address");
    case crypto::Bech32Fault::kBadCharacter:
      return fail("invalid character '{}' in address", text::printable(std::string_view(&d.bad_char, 1)));
    case crypto::Bech32Fault::kBadChecksum:
      return Error("address checksum is wrong: the address is mistyped");
  }
  // Regrouping 5-bit values into bytes yields fewer bytes than there were values, so a buffer of
  // the maximum text length is large enough.
  uint8_t payload[crypto::kBech32MaxLength];
  // An address has 53 values, or 265 bits: 33 bytes and one bit of padding. With padding off,
  // leftover bits that do not form valid padding are refused instead of becoming another byte.
  const auto n = crypto::convert_bits(d.data(), 5, 8, false, payload);
  if (!n) return Error("address has invalid padding");
  if (d.hrp != kMainPrefix && d.hrp != kTestPrefix)
    return fail("address prefix '{}' is not a Quorveler address (qvlr1... or tqvlr1...)",
                text::printable(d.hrp, 24));
  // The length must be settled before payload[0] is read, since an empty payload leaves the buffer
  // unset.
  if (*n != kSize) return Error("address must be 33 bytes");
  if (!known_alg_id(payload[0])) return unknown_alg(payload[0]);
  PrefixedAddress out{d.hrp, {}};
  std::copy(payload, payload + kSize, out.address.bytes.begin());
  return out;
}

Result<Address> Address::parse_any(std::string_view text) {
  text = text::trim_space(text);
  // Neither "q" nor "t" is a hex digit, so no valid hex address is mistaken for bech32m.
  if (starts_with_nocase(text, "qvlr1") || starts_with_nocase(text, "tqvlr1")) {
    QVL_ASSIGN(PrefixedAddress p, from_bech32(text));
    return p.address;
  }
  return from_hex(text);
}

Result<Address> Address::parse_user(std::string_view text, std::string_view expected_prefix, bool allow_hex) {
  text = text::trim_space(text);
  if (starts_with_nocase(text, "qvlr1") || starts_with_nocase(text, "tqvlr1")) {
    QVL_ASSIGN(PrefixedAddress p, from_bech32(text));
    if (p.prefix != expected_prefix)
      return fail("this is a {} address, but this network uses {}1... addresses",
                  p.prefix == kMainPrefix ? "mainnet" : "testnet", expected_prefix);
    return p.address;
  }
  // Hex names no network, so `expected_prefix` is not applied to it.
  if (allow_hex) return from_hex(text);
  return fail("addresses are written {}1... (with a checksum); raw hex is not accepted here",
              expected_prefix);
}

std::string_view Address::prefix_for(std::string_view chain_id) {
  return chain_id == kMainChainId ? kMainPrefix : kTestPrefix;
}

std::string Address::to_hex() const { return hex::encode(bytes); }

std::string Address::to_bech32(std::string_view prefix) const {
  // 33 bytes are 264 bits, which fill 52 five-bit values and leave 4 bits; padding completes the
  // 53rd.
  uint8_t values[53];
  const auto n = crypto::convert_bits(bytes, 8, 5, true, values);
  QVL_INVARIANT(n && *n == 53, "33 bytes regroup into 53 values");
  return crypto::bech32m_encode(prefix, values);
}

std::string Address::display_for(std::string_view chain_id) const { return to_bech32(prefix_for(chain_id)); }

std::ostream& operator<<(std::ostream& os, const Address& a) { return os << a.to_hex(); }

}  // namespace qvl
