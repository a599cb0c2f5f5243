// tools::audit: asks a node whether every coin is accounted for.
//
// Prints the node's /supply breakdown (parts by name, the sum, the cap, the
// flows since genesis) and fails with "SUPPLY INVARIANT BROKEN" unless the
// node reports that the invariant holds; then prints one line per asset of
// /assets and fails with "ASSET {id} SUPPLY INVARIANT BROKEN" at the first
// asset whose audit does not hold. It trusts the node's verdicts and
// recomputes nothing; it only reads.
#pragma once

#include <iosfwd>
#include <string_view>

#include "util/result.h"

namespace qvl::tools {

Status audit(std::string_view rpc, std::ostream& out);

}  // namespace qvl::tools
