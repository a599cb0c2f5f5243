// The logger of `run`, the only subcommand that installs one (every other
// leaves spdlog's records unwritten).
//
// INFO, WARN and ERROR go to standard output, one line each:
//   2025-01-01T12:00:00.000000Z  INFO HTTP API on http://127.0.0.1:8545
// the time in UTC with microseconds, the level right-aligned in five
// characters, the message. DEBUG and TRACE are dropped whatever the
// environment says. The level is coloured unless NO_COLOR is set to a
// non-empty value.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <spdlog/logger.h>

namespace qvl::cli {

// A logger of that form writing to standard output; `color` as NO_COLOR
// decides when absent.
std::shared_ptr<spdlog::logger> make_run_logger(std::optional<bool> color = std::nullopt);

// Makes it spdlog's default logger, and the sink of block execution's lines
// (exec/block_log.h), which are dropped until then.
void install_run_logger();

}  // namespace qvl::cli
