// The subcommand cases of the dispatcher (program.cpp), by family. Each
// receives its parsed arguments and returns its outcome; what a case prints
// goes to standard output as it runs.
#pragma once

#include "main/failure.h"
#include "main/grammar.h"

namespace qvl::cli {

// Key and genesis commands (key_commands.cpp).
Outcome keygen(const Cmd& cmd);
Outcome address(const Cmd& cmd);
Outcome genesis(const Cmd& cmd);
Outcome genesis_hash(const Cmd& cmd);

// The local test network (local_net.cpp).
Outcome init_local(const Cmd& cmd);

// The 26 transaction subcommands (tx_commands.cpp).
Outcome tx_command(const Cmd& cmd);

// The chain queries and the faucet (query_commands.cpp).
Outcome query(const Cmd& cmd);

// The swap launcher (swap.cpp): ends the process with the swap program's
// status; returns only when that program cannot be started.
Outcome run_swap(const Cmd& cmd);

// Running a node (run.cpp).
Outcome run_node(const Cmd& cmd);

}  // namespace qvl::cli
