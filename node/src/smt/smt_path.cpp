/*
 * Hashes a tree tag and a key into the key's path, either at once or by appending the same input
 * bytes to a buffer for hashing later.
 */
#include "smt/smt_path.h"

#include <cstring>

#include "crypto/hash.h"
#include "crypto/tags.h"
#include "util/checked.h"
#include "util/endian.h"

namespace qvl {

Hash smt_path(uint8_t tag, ByteView key) {
  constexpr size_t kHead = tags::kSmtKey.size() + 1 + 4;
  const uint32_t n = must_narrow<uint32_t>(key.size());
  uint8_t small[kHead + 64];
  Bytes large;
  uint8_t* buf = small;
  // Keys of up to 64 bytes are assembled on the stack; a 65-byte key needs the heap buffer.
  if (key.size() > 64) {
    large.resize(kHead + key.size());
    buf = large.data();
  }
  std::memcpy(buf, tags::kSmtKey.data(), tags::kSmtKey.size());
  uint8_t* p = buf + tags::kSmtKey.size();
  *p++ = tag;
  store_be32(p, n);
  p += 4;
  if (!key.empty()) std::memcpy(p, key.data(), key.size());
  return crypto::sha3(ByteView(buf, kHead + key.size()));
}

// The byte layout must stay identical to that in smt_path, or batched paths would differ from
// single ones.
void append_smt_path_input(uint8_t tag, ByteView key, Bytes& out) {
  const uint32_t n = must_narrow<uint32_t>(key.size());
  out.insert(out.end(), tags::kSmtKey.begin(), tags::kSmtKey.end());
  out.push_back(tag);
  uint8_t len[4];
  store_be32(len, n);
  out.insert(out.end(), len, len + 4);
  out.insert(out.end(), key.begin(), key.end());
}

}  // namespace qvl
