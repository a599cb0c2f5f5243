// A reference root for tests, written from the canonical shape alone: no
// leaf is the empty hash, one leaf is its leaf hash at any depth, more are
// a branch over the two halves split by the bit of the depth.
#pragma once

#include <algorithm>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "crypto/merkle.h"
#include "smt/smt_path.h"
#include "smt/tree.h"

namespace qvl::test {

using Leaves = std::vector<std::pair<Hash, Hash>>;  // (path, value hash), sorted by path

inline Hash reference_root(std::span<const std::pair<Hash, Hash>> leaves, unsigned depth = 0) {
  if (leaves.empty()) return Hash{};
  if (leaves.size() == 1) return smt::leaf_hash(leaves[0].first, leaves[0].second);
  auto mid =
      std::find_if(leaves.begin(), leaves.end(), [&](const auto& l) { return path_bit(l.first, depth); });
  const size_t h = static_cast<size_t>(mid - leaves.begin());
  return crypto::mt_node(reference_root(leaves.first(h), depth + 1),
                         reference_root(leaves.subspan(h), depth + 1));
}

inline Hash reference_root(const std::map<Hash, Hash>& leaves) {
  Leaves v(leaves.begin(), leaves.end());
  return reference_root(v);
}

// A path whose bits are all `fill` except those set explicitly.
inline Hash path_with(bool fill, std::initializer_list<std::pair<unsigned, bool>> bits) {
  Hash p;
  p.fill(fill ? 0xff : 0x00);
  for (auto [i, b] : bits) {
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (i & 7));
    p[i >> 3] = b ? (p[i >> 3] | mask) : (p[i >> 3] & ~mask);
  }
  return p;
}

}  // namespace qvl::test
