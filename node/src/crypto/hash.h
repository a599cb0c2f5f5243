// crypto::sha3: the consensus hash, SHA3-256 of exactly the bytes given.
#pragma once

#include "crypto/keccak.h"

namespace qvl::crypto {

inline Hash sha3(ByteView data) { return sha3_256(data); }

}  // namespace qvl::crypto
