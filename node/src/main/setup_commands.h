// The checkpoint, release and chain set-up subcommands: checkpoint-sign,
// checkpoint-merge, checkpoint-verify, release-sign, release-merge,
// release-verify, init-validator, init-node, audit, airdrop-rules, airdrop
// and genesis-mainnet.
//
// Each receives its parsed arguments (grammar.h; fields named as declared in
// the table) and returns the subcommand's outcome for the dispatcher.
#pragma once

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

}  // namespace qvl::cli
