// The program's entry and its dispatcher.
//
// `program_main` parses the command line (grammar.h), settles ALLOW_HEX,
// runs exactly one subcommand and turns its outcome into the exit status:
// 0 success (also help and version), 1 a failed subcommand (the report of
// failure.h on standard error), 2 a usage error; `swap` ends with its
// program's status and `run` may be ended by the node itself (3, 101).
#pragma once

#include <string>
#include <vector>

#include "main/failure.h"
#include "main/grammar.h"

namespace qvl::cli {

// Runs the chosen subcommand's case. Adds no checks, output or context of
// its own.
Outcome dispatch(const Cli& cli);

// The whole program; returns the exit status.
int program_main(int argc, char** argv);

}  // namespace qvl::cli
