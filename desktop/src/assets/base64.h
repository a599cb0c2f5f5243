// Base64 (RFC 4648 section 4, padded): the text form of the scripts' hash
// sources in the content policy.
#pragma once

#include <string>

#include "util/bytes.h"

namespace qvl::assets {

std::string base64(ByteView data);

}  // namespace qvl::assets
