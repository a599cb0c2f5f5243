#include "main/setup_commands.h"

namespace qvl::cli {

namespace {

Outcome not_built(const Cmd&) { return Failure("not built yet"); }

}  // namespace

Outcome checkpoint_sign(const Cmd& cmd) { return not_built(cmd); }
Outcome checkpoint_merge(const Cmd& cmd) { return not_built(cmd); }
Outcome checkpoint_verify(const Cmd& cmd) { return not_built(cmd); }
Outcome release_sign(const Cmd& cmd) { return not_built(cmd); }
Outcome release_merge(const Cmd& cmd) { return not_built(cmd); }
Outcome release_verify(const Cmd& cmd) { return not_built(cmd); }

Outcome init_validator(const Cmd& cmd) { return not_built(cmd); }
Outcome init_node(const Cmd& cmd) { return not_built(cmd); }
Outcome audit(const Cmd& cmd) { return not_built(cmd); }
Outcome airdrop_rules(const Cmd& cmd) { return not_built(cmd); }
Outcome airdrop(const Cmd& cmd) { return not_built(cmd); }
Outcome genesis_mainnet(const Cmd& cmd) { return not_built(cmd); }

}  // namespace qvl::cli
