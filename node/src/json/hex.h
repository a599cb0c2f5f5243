// The JSON forms of hashes and byte strings: lowercase hex, two characters
// per byte, no "0x".
//
// Readers take the JSON string unchanged and decode either case; failures,
// in this order: "Odd number of digits", "Invalid character 'c' at position
// i", then "expected 32 bytes" for a hash of another length.
//
// Named on a record's field:
//   json::field("block_hash", &Vote::block_hash, json::opt_hex32)
//   json::field("pubkey", &Tx::pubkey, json::hexbytes)
#pragma once

#include <string_view>

#include "json/codec.h"
#include "util/bytes.h"
#include "util/hex.h"

namespace qvl::json {

// A 32-byte hash as 64 hex characters.
struct Hex32Codec {
  using value_type = Hash;
  Status read(Reader& r, Hash& out) const;
  void write(Writer& w, const Hash& h) const { w.hex(h); }
};

// A byte string of any length (keys, signatures) as hex; "" is empty. `B` is
// the byte container the string decodes into: Bytes, or a container whose
// storage is wiped when released (a secret key), decoded straight into it so
// that no other copy is made.
template <typename B = Bytes>
struct HexBytesCodec {
  using value_type = B;
  Status read(Reader& r, B& out) const {
    std::string_view s;
    QVL_TRY(r.read_string(s, "a hex string"));
    if (s.size() % 2 != 0) return Error("Odd number of digits");
    out.resize(s.size() / 2);
    return hex::decode_into(s, out);
  }
  void write(Writer& w, const B& b) const { w.hex(b); }
};

inline constexpr Hex32Codec hex32{};
inline constexpr auto opt_hex32 = optional_of(hex32);
inline constexpr HexBytesCodec<> hexbytes{};
// An optional byte string, null when absent (proof records).
inline constexpr auto opt_hexbytes = optional_of(hexbytes);
// A list of hashes as an array of 64-character hex strings, in list order.
inline constexpr auto hash_list = list_of(hex32);

}  // namespace qvl::json
