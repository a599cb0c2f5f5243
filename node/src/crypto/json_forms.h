// The JSON forms of hashes, byte strings, algorithms and addresses.
//
// Writers produce lowercase hex, two characters per byte, no "0x". Readers of
// the field helpers take the JSON string unchanged and decode either case;
// failures, in this order: "Odd number of digits", "Invalid character 'c' at
// position i", then "expected 32 bytes" for a hash of another length. The
// Address reader is more lenient (Address::from_hex: trims white space and
// leading "0x") and never takes the bech32m form.
//
// Named on a record's field:
//   json::field("block_hash", &Vote::block_hash, crypto::opt_hex32)
//   json::field("pubkey", &Tx::pubkey, crypto::hexbytes)
// Alg and Address need no name: their codecs are their types' defaults, and
// Address also keys maps (object member names) and fills sets (ascending).
#pragma once

#include "crypto/address.h"
#include "crypto/alg.h"
#include "json/codec.h"
#include "util/bytes.h"

namespace qvl {

namespace crypto {

// A 32-byte hash as 64 hex characters.
struct Hex32Codec {
  using value_type = Hash;
  Status read(json::Reader& r, Hash& out) const;
  void write(json::Writer& w, const Hash& h) const { w.hex(h); }
};

// A byte string of any length (keys, signatures) as hex; "" is empty.
struct HexBytesCodec {
  using value_type = Bytes;
  Status read(json::Reader& r, Bytes& out) const;
  void write(json::Writer& w, const Bytes& b) const { w.hex(b); }
};

inline constexpr Hex32Codec hex32{};
inline constexpr auto opt_hex32 = json::optional_of(hex32);
inline constexpr HexBytesCodec hexbytes{};

}  // namespace crypto

namespace types {

// An optional byte string, null when absent (proof records).
inline constexpr auto opt_hexbytes = json::optional_of(crypto::hexbytes);
// A list of hashes as an array of 64-character hex strings, in list order.
inline constexpr auto hash_list = json::list_of(crypto::hex32);

}  // namespace types

// "ml-dsa44", "ml-dsa65", "slh-dsa-sha2-128s" (case-sensitive), or an object
// with exactly one such member whose value is null.
struct AlgCodec {
  using value_type = Alg;
  Status read(json::Reader& r, Alg& out) const;
  void write(json::Writer& w, Alg a) const { w.string(a.json_name()); }
};
constexpr AlgCodec json_codec(Alg*) { return {}; }

// 66 lowercase hex characters; read through Address::from_hex.
struct AddressCodec {
  using value_type = Address;
  Status read(json::Reader& r, Address& out) const;
  void write(json::Writer& w, const Address& a) const;
  Status read_key(std::string_view name, Address& out) const;
  void write_key(json::Writer& w, const Address& a) const;
};
constexpr AddressCodec json_codec(Address*) { return {}; }

}  // namespace qvl
