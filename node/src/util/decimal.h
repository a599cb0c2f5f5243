// Unsigned decimal text read exactly: an optional "+" (when allowed), then
// one or more ASCII digits and nothing else, at most 2^64 - 1. The failure
// texts are fixed, for the command line and the wallet module alike:
//   "cannot parse integer from empty string"  no text at all,
//   "invalid digit found in string"           anything but digits (a sign
//                                             alone, a space, "-", "."),
//   "number too large to fit in target type"  above 2^64 - 1.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/result.h"

namespace qvl::decimal {

Result<uint64_t> parse_u64(std::string_view text, bool allow_plus = true);

}  // namespace qvl::decimal
