// Conflicting commits: two blocks at one height, each with a certificate of
// more than two thirds of the weight. That can only happen when more than a
// third of the weight signed both, which breaks the safety assumption of
// the consensus; the node then writes both blocks to
// CONFLICT-height-{h}.json in its data directory for the operators and
// halts instead of choosing a side (Node::check_conflict, conflict.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/block_file.h"

namespace qvl::node {

inline constexpr std::string_view kConflictWhat =
    "two valid commit certificates for different blocks at one height";

// The conflict file's name for height h: "CONFLICT-height-{h}.json", the
// height in decimal without zero fill.
std::string conflict_file_name(uint64_t h);

// The conflict file's text: pretty JSON (two-space indent) whose objects,
// the nested ones included, list their keys in ascending byte order.
std::string conflict_file_text(uint64_t detected_at_ms, uint64_t h, const store::StoredBlock& ours,
                               const store::StoredBlock& theirs);

}  // namespace qvl::node
