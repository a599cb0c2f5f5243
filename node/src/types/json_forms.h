// The JSON forms of algorithms and addresses, the default codecs of Alg and
// Address for every record that holds one (hashes and byte strings: json/hex.h).
//
// Alg and Address need no name on a field: their codecs are their types'
// defaults, and Address also keys maps (object member names) and fills sets
// (ascending). The Address reader is lenient (Address::from_hex: trims white
// space and leading "0x") and never takes the bech32m form.
#pragma once

#include <string_view>

#include "crypto/address.h"
#include "crypto/alg.h"
#include "json/codec.h"
#include "json/hex.h"

namespace qvl {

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
