// Conflicting commits: two blocks at one height, each with a certificate of
// more than two thirds of the weight. That can only happen when more than a
// third of the weight signed both, which breaks the safety assumption of
// the consensus; the node then writes both blocks to
// CONFLICT-height-{h}.json in its data directory for the operators and
// halts instead of choosing a side (Node::check_conflict, conflict.cpp).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "store/block_file.h"
#include "types/commit.h"
#include "types/header.h"
#include "types/validator_set.h"
#include "util/result.h"
#include "util/u128.h"

namespace qvl::node {

inline constexpr std::string_view kConflictWhat =
    "two valid commit certificates for different blocks at one height";

// The summed weight of the members of `validators` that validly signed
// `commit` for `header`. Refused: "commit is for a different height",
// "commit is for a different block", "header is for a different chain",
// "duplicate signer in commit", "bad signature in commit". A signer outside
// the set counts for nothing and fails nothing. Pure.
Result<u128> signed_weight(std::string_view chain_id, std::span<const types::ValidatorEntry> validators,
                           const types::BlockHeader& header, const types::Commit& commit);

// The conflict file's name for height h: "CONFLICT-height-{h}.json", the
// height in decimal without zero fill.
std::string conflict_file_name(uint64_t h);

// The conflict file's text: pretty JSON (two-space indent) whose objects,
// the nested ones included, list their keys in ascending byte order.
std::string conflict_file_text(uint64_t detected_at_ms, uint64_t h, const store::StoredBlock& ours,
                               const store::StoredBlock& theirs);

}  // namespace qvl::node
