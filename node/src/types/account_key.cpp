/*
 * Feeds the algorithm id byte and the key to SHA3-256 piecewise, without joining them.
 */
#include "types/account_key.h"

#include "crypto/hash.h"

namespace qvl::types {

Hash AccountKey::hash() const {
  crypto::Sha3_256 h;
  const uint8_t id = alg.id();
  h.update(ByteView(&id, 1));
  h.update(pubkey);
  return h.finish();
}

}  // namespace qvl::types
