// The logger of `run`, the only subcommand that installs one (every other
// leaves spdlog's records unwritten).
//
// INFO, WARN and ERROR go to standard output, one line each:
//   2025-01-01T12:00:00.000000Z  INFO HTTP API on http://127.0.0.1:8545
// the time in UTC with microseconds, the level right-aligned in five
// characters, the message. DEBUG and TRACE are dropped whatever the
// environment says. The level is coloured only when standard output is a
// terminal and NO_COLOR is not set to a non-empty value, so that a log file
// (the app's node.log, make run-wallet's) holds no escape codes (decision
// 471).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <spdlog/logger.h>

namespace qvl::cli {

// Whether the lines are coloured, given NO_COLOR's value (null: unset) and
// whether standard output is a terminal.
bool run_log_coloured(const char* no_color, bool terminal);

// A logger of that form writing to standard output; when `color` is absent
// run_log_coloured decides, from the environment and standard output.
std::shared_ptr<spdlog::logger> make_run_logger(std::optional<bool> color = std::nullopt);

// Makes it spdlog's default logger, and the sink of block execution's lines
// (exec/block_log.h), which are dropped until then.
void install_run_logger();

}  // namespace qvl::cli
