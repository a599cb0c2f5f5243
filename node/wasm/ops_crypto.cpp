// Vector operations of hashing, canonical encoding, bech32m and addresses.
//
// Inputs with two parts separate them by one space: "<n> <hex>" for the
// extendable-output functions and MGF1 (n output bytes), "<key hex> <message
// hex>" for HMAC, "<prefix> <address hex>" and "<chain id> <address hex>".
#include <charconv>
#include <vector>

#include "crypto/address.h"
#include "crypto/bech32.h"
#include "crypto/hash.h"
#include "crypto/keccak.h"
#include "crypto/merkle.h"
#include "crypto/sha256.h"
#include "ops.h"
#include "util/hex.h"

namespace qvl::ops {
namespace {

// Cuts the decoded bytes into 32-byte hashes in input order, for mth and list_root. Zero bytes
// pass the length check and give an empty list, so both operations can be asked for the root of no
// leaves.
Result<std::vector<Hash>> hash_list(std::string_view input) {
  // Concatenated 64-hex-digit hashes.
  QVL_ASSIGN(Bytes raw, hex::decode(input));
  // The division below rounds down, so without this check a partial last hash would be dropped
  // silently: 70 bytes would become two hashes with 6 bytes lost.
  if (raw.size() % 32 != 0) return Error("hash list length is not a multiple of 32");
  std::vector<Hash> out(raw.size() / 32);
  for (size_t i = 0; i < out.size(); ++i) std::copy_n(raw.begin() + 32 * i, 32, out[i].begin());
  return out;
}

// Splits at the first space only, so later spaces stay in the second part and fail where that part
// is decoded as hex. Either part may be empty: " 6162" gives an empty first part. Both views point
// into the input and must not outlive it.
Result<std::pair<std::string_view, std::string_view>> two_parts(std::string_view in) {
  const size_t sp = in.find(' ');
  if (sp == std::string_view::npos) return Error("expected two parts separated by a space");
  return std::pair{in.substr(0, sp), in.substr(sp + 1)};
}

Result<size_t> count(std::string_view s) {
  size_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole text must be a decimal number. Empty text and overflow set ec, while "12x" stops at
  // the x and leaves end short. The limit of 1048576 is inclusive and bounds the buffer that
  // callers allocate from n.
  if (ec != std::errc() || end != s.data() + s.size() || n > (1u << 20)) return Error("bad output length");
  return n;
}

Result<Address> address_hex(std::string_view s) {
  Address a;
  // The length is checked first because the destination is an array of fixed size. Nothing here
  // looks at what the bytes mean.
  if (s.size() != 2 * Address::kSize) return Error("address must be 66 hex digits");
  QVL_TRY(hex::decode_into(s, a.bytes));
  return a;
}

Register sha3_op("sha3", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(Bytes b, hex::decode(in));
  return hex::encode(crypto::sha3(b));
});

Register sha256_op("sha256", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(Bytes b, hex::decode(in));
  return hex::encode(crypto::sha256(b));
});

// The hash is a template argument, so each instantiation is an ordinary function that Register can
// take without a capture.
template <void (*kShake)(ByteView, std::span<uint8_t>)>
Result<std::string> shake_op(std::string_view in) {
  QVL_ASSIGN(auto parts, two_parts(in));
  QVL_ASSIGN(size_t n, count(parts.first));
  QVL_ASSIGN(Bytes b, hex::decode(parts.second));
  // The buffer's size is the only way the requested length reaches kShake. A count of 16 yields 32
  // hex digits.
  Bytes out(n);
  kShake(b, out);
  return hex::encode(out);
}
Register shake128_op("shake128", shake_op<crypto::shake128>);
Register shake256_op("shake256", shake_op<crypto::shake256>);

// The space is required even when one side is empty: a leading space means an empty key, a
// trailing one an empty message.
Register hmac_op("hmac_sha256", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(auto parts, two_parts(in));
  QVL_ASSIGN(Bytes key, hex::decode(parts.first));
  QVL_ASSIGN(Bytes msg, hex::decode(parts.second));
  return hex::encode(crypto::hmac_sha256(key, msg));
});

Register mgf1_op("mgf1_sha256", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(auto parts, two_parts(in));
  QVL_ASSIGN(size_t n, count(parts.first));
  QVL_ASSIGN(Bytes seed, hex::decode(parts.second));
  Bytes out(n);
  crypto::mgf1_sha256(seed, out);
  return hex::encode(out);
});

Register mth_op("mth", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(auto leaves, hash_list(in));
  return hex::encode(crypto::mth(leaves));
});

Register list_root_op("list_root", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(auto leaves, hash_list(in));
  return hex::encode(crypto::list_root(leaves));
});

// Input: the id byte and the public key, as one hex string.
Register from_pubkey_op("address_from_pubkey", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(Bytes b, hex::decode(in));
  // Both b[0] and subspan(1) need at least one byte. A lone id byte passes and goes on with an
  // empty key.
  if (b.empty()) return Error("missing id byte");
  return Address::from_pubkey(b[0], ByteView(b).subspan(1)).to_hex();
});

Register from_hex_op("address_from_hex", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(Address a, Address::from_hex(in));
  return a.to_hex();
});

// The output has the shape address_to_bech32 reads, so the one can be fed to the other for a round
// trip.
Register from_bech32_op("address_from_bech32", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(PrefixedAddress p, Address::from_bech32(in));
  return p.prefix + " " + p.address.to_hex();
});

Register to_bech32_op("address_to_bech32", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(auto parts, two_parts(in));
  QVL_ASSIGN(Address a, address_hex(parts.second));
  return a.to_bech32(parts.first);
});

// The chain id is handed on as text, unparsed, and only the address half is decoded here.
Register display_for_op("address_display_for", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(auto parts, two_parts(in));
  QVL_ASSIGN(Address a, address_hex(parts.second));
  return a.display_for(parts.first);
});

Register parse_any_op("address_parse_any", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(Address a, Address::parse_any(in));
  return a.to_hex();
});

// Generic bech32m acceptance: "valid" or "invalid", the verdict the npm
// oracle gives.
Register bech32m_valid_op("bech32m_valid", [](std::string_view in) -> Result<std::string> {
  // A failed decode is a normal answer here, not an error of the operation, so the decoder's
  // reason is dropped.
  return std::string(crypto::bech32m_decode(in).ok() ? "valid" : "invalid");
});

}  // namespace
}  // namespace qvl::ops
