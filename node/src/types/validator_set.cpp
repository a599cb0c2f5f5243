/*
 * Flattens a validator set into one tagged byte string and hashes it, so reordering entries
 * changes the hash.
 */
#include "types/validator_set.h"

#include "crypto/enc.h"
#include "crypto/hash.h"
#include "crypto/tags.h"

namespace qvl::types {

Bytes validators_hash_input(std::span<const ValidatorEntry> set) {
  size_t size = 4;
  // 46 = 33 address + 8 weight + 1 algorithm id + 4 key length prefix; the tag is not counted.
  for (const auto& v : set) size += 46 + v.pubkey.size();
  Enc e(tags::kValset, size);
  e.u32(static_cast<uint32_t>(set.size()));
  for (const auto& v : set) e.addr(v.address).u64(v.weight).u8(v.alg.id()).bytes(v.pubkey);
  return e.finish();
}

Hash validators_hash(std::span<const ValidatorEntry> set) { return crypto::sha3(validators_hash_input(set)); }

}  // namespace qvl::types
