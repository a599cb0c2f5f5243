// The checkpoint, release and chain set-up subcommands: checkpoint-sign,
// checkpoint-merge, checkpoint-verify, release-sign, release-merge,
// release-verify, init-validator, init-node, audit, airdrop-rules, airdrop
// and genesis-mainnet.
//
// Each receives its parsed arguments (grammar.h; fields named as declared in
// the table) and returns the subcommand's outcome for the dispatcher. The
// checkpoint and release commands read, write and print the records of the
// checkpoint and release modules; the set-up commands call one operation of
// the tools module each, which prints and writes for itself.
//
// Files are read whole; a file that cannot be read or is not the expected
// JSON fails with the operating system's or the reader's message, without
// the file's name. checkpoint-merge and release-merge write INTO only after
// every input was read and merged, so a failure leaves INTO as it was.
//
// checkpoint-sign signs the statement "block HEIGHT has this hash" only for
// a header whose own height is HEIGHT: a node serving another block would
// otherwise have the operator vouch for a false statement.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "main/failure.h"
#include "main/grammar.h"

namespace qvl::cli {

Outcome checkpoint_sign(const Cmd& cmd);
Outcome checkpoint_merge(const Cmd& cmd);
Outcome checkpoint_verify(const Cmd& cmd);
Outcome release_sign(const Cmd& cmd);
Outcome release_merge(const Cmd& cmd);
Outcome release_verify(const Cmd& cmd);

Outcome init_validator(const Cmd& cmd);
Outcome init_node(const Cmd& cmd);
Outcome audit(const Cmd& cmd);
Outcome airdrop_rules(const Cmd& cmd);
Outcome airdrop(const Cmd& cmd);
Outcome genesis_mainnet(const Cmd& cmd);

// The final component of a path as a release names its file: none for a
// path without one ("x/..", "a/", ".", "") or whose last part is not UTF-8.
std::optional<std::string> release_file_name(std::string_view path);

}  // namespace qvl::cli
