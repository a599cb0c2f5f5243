// Hashes over lists of 32-byte hashes.
//
// mth is the Merkle tree hash of RFC 6962 section 2.1 with SHA3-256: leaves
// under the prefix 0x00, inner nodes under 0x01, the left subtree holding the
// largest power of two strictly below the leaf count. list_root binds the
// count too: SHA3-256(0x02, n as u64, mth(leaves)). Both allocate nothing.
#pragma once

#include <span>

#include "util/bytes.h"

namespace qvl::crypto {

Hash mt_node(const Hash& left, const Hash& right);
Hash mth(std::span<const Hash> leaves);
Hash list_root(std::span<const Hash> leaves);

}  // namespace qvl::crypto
