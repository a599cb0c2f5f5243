// VoteType as the ledger's punished entries use it. The consensus records
// own the type (types/vote.h); until they are part of the build this header
// gives the same definition, so the ledger code is written against one name.
#pragma once

#if __has_include("types/vote.h")
#include "types/vote.h"
#else
#include <cstdint>

#include "json/codec.h"

namespace qvl {
// Prevote sorts before Precommit; the code byte in encodings is 1 or 2.
enum class VoteType : uint8_t { Prevote = 0, Precommit = 1 };
constexpr uint8_t vote_type_code(VoteType t) { return static_cast<uint8_t>(t) + 1; }
constexpr auto json_codec(VoteType*) { return json::enumeration<VoteType>({"prevote", "precommit"}); }
}  // namespace qvl
#endif
