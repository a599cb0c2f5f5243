// ValidatorEntry and types::validators_hash as the ledger uses them. The
// consensus records own both (types/validator_set.h); until they are part of
// the build this header gives the same definitions.
#pragma once

#if __has_include("types/validator_set.h")
#include "types/validator_set.h"
#else
#include <cstdint>
#include <span>

#include "crypto/address.h"
#include "crypto/alg.h"
#include "crypto/enc.h"
#include "crypto/hash.h"
#include "crypto/json_forms.h"
#include "crypto/tags.h"
#include "json/record.h"

namespace qvl {
struct ValidatorEntry {
  Address address;
  uint64_t weight = 0;
  Alg alg = Alg::MlDsa44;
  Bytes pubkey;
  bool operator==(const ValidatorEntry&) const = default;
};
constexpr auto json_codec(ValidatorEntry*) {
  using namespace json;
  return record<ValidatorEntry>("ValidatorEntry", field("address", &ValidatorEntry::address),
                                field("weight", &ValidatorEntry::weight), field("alg", &ValidatorEntry::alg),
                                field("pubkey", &ValidatorEntry::pubkey, crypto::hexbytes));
}
namespace types {
// SHA3-256 of "QVL-VALSET", the u32 count, then per entry its address,
// weight, algorithm id byte and length-prefixed public key.
inline Hash validators_hash(std::span<const ValidatorEntry> set) {
  Enc e(tags::kValset);
  e.u32(static_cast<uint32_t>(set.size()));
  for (const ValidatorEntry& v : set) e.addr(v.address).u64(v.weight).u8(v.alg.id()).bytes(v.pubkey);
  return crypto::sha3(e.view());
}
}  // namespace types
}  // namespace qvl
#endif
