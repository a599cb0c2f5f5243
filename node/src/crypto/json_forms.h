// Forwarding header, to be removed: the hex codecs are in json/hex.h, the
// Alg and Address codecs in types/json_forms.h. The old names below keep code
// written against this header building until it moves to the new ones.
#pragma once

#include "types/json_forms.h"

namespace qvl::crypto {
using json::hex32;
using json::Hex32Codec;
using json::hexbytes;
using json::HexBytesCodec;
using json::opt_hex32;
}  // namespace qvl::crypto

namespace qvl::types {
using json::hash_list;
using json::opt_hexbytes;
}  // namespace qvl::types
