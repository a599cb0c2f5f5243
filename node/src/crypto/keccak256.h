// Keccak-256 as Ethereum uses it: the Keccak sponge of rate 136 bytes with
// the original padding byte 0x01 (not SHA3-256's 0x06), 32 bytes out. The
// wallet checks a swap contract's deployed code against its expected hash
// with it; nothing in consensus uses it. Pure, allocates nothing,
// thread-safe.
#pragma once

#include "util/bytes.h"

namespace qvl::crypto {

Hash keccak256(ByteView data);

}  // namespace qvl::crypto
