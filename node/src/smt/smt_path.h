// Key paths of the state trees.
//
// smt_path(tag, key) is the 32-byte SHA3-256 of the domain tag "QVL-SMT-KEY",
// the tree tag byte, the key length as u32 big-endian and the key's canonical
// bytes, so a key has one fixed place in its tree and equal keys in different
// trees never meet. Bit i of a path is bit 7 - (i mod 8) of byte i / 8 (most
// significant bit first); a walk goes right at depth i when that bit is 1.
#pragma once

#include <cstdint>

#include "util/bytes.h"

namespace qvl {

Hash smt_path(uint8_t tag, ByteView key);

// Appends the bytes that smt_path hashes (for hashing many paths at once).
void append_smt_path_input(uint8_t tag, ByteView key, Bytes& out);

// Precondition: i < 256.
inline bool path_bit(const Hash& path, unsigned i) { return (path[i >> 3] >> (7 - (i & 7))) & 1; }

}  // namespace qvl
