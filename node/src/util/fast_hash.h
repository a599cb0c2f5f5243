// A fast non-cryptographic 64-bit hash of bytes, for in-memory lookups
// only (never stored, sent or committed). Equal bytes give equal hashes;
// anyone can make two inputs collide, so a lookup by it must compare the
// bytes before it trusts a hit, and must cost no more on a collision than
// on a miss.
#pragma once

#include <cstdint>
#include <string_view>

namespace qvl {

uint64_t fast_hash(std::string_view bytes);

}  // namespace qvl
