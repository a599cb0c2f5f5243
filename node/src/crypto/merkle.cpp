/*
 * Hash inputs are built in fixed stack buffers, and mth recurses over views of the caller's
 * leaves, joining halves through mt_node.
 */
#include "crypto/merkle.h"

#include <cstring>

#include "crypto/hash.h"

namespace qvl::crypto {

Hash mt_node(const Hash& left, const Hash& right) {
  uint8_t buf[65];
  buf[0] = 0x01;
  std::memcpy(buf + 1, left.data(), 32);
  std::memcpy(buf + 33, right.data(), 32);
  return sha3(buf);
}

Hash mth(std::span<const Hash> leaves) {
  const size_t n = leaves.size();
  if (n == 0) return sha3({});
  if (n == 1) {
    uint8_t buf[33];
    buf[0] = 0x00;
    std::memcpy(buf + 1, leaves[0].data(), 32);
    return sha3(buf);
  }
  // Here n >= 2, so neither half is empty: n = 5 splits 4 + 1, n = 4 splits 2 + 2.
  size_t k = 1;
  while (2 * k < n) k *= 2;
  return mt_node(mth(leaves.first(k)), mth(leaves.subspan(k)));
}

Hash list_root(std::span<const Hash> leaves) {
  uint8_t buf[41];
  buf[0] = 0x02;
  const uint64_t n = leaves.size();
  // Big-endian: n = 258 gives six zero bytes, then 1, 2.
  for (int i = 0; i < 8; ++i) buf[1 + i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  Hash m = mth(leaves);
  std::memcpy(buf + 9, m.data(), 32);
  return sha3(buf);
}

}  // namespace qvl::crypto
