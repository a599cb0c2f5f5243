// SHA3-256 of many independent messages at once, four side by side through
// the four-way Keccak permutation: the tree's node hashes, key paths and
// value hashes of one flush are all independent, and most are one block.
//
// The result for each message is exactly crypto::sha3 of it. Messages of at
// most 135 bytes (one SHA3-256 block with its padding) go four at a time;
// longer ones one by one. Pure; allocates nothing.
#pragma once

#include <span>

#include "util/bytes.h"

namespace qvl::smt {

inline constexpr size_t kOneBlock = 135;

// out[i] = SHA3-256(in[i]). Precondition: out.size() == in.size().
void sha3_batch(std::span<const ByteView> in, std::span<Hash> out);

}  // namespace qvl::smt
