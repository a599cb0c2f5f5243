// The log lines of block execution, handed to whoever listens.
//
// Block execution is part of the pure core (it also builds for WebAssembly),
// so it cannot write to a logger itself. It reports each line with its level
// to one process-wide sink, which the node's edge installs at start-up
// (forwarding to its logger) and tests install to look at the lines. Until a
// sink is installed, lines are dropped. Install the sink before blocks are
// executed on several threads; the sink itself must be thread-safe if blocks
// are.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace qvl::exec {

enum class LogLevel { error, warn, info, debug };

using LogSink = void (*)(LogLevel level, std::string_view line);

// nullptr drops every line (the default).
void set_log_sink(LogSink sink);
LogSink log_sink();

template <typename... Args>
void log_line(LogLevel level, fmt::format_string<Args...> f, Args&&... args) {
  if (LogSink sink = log_sink()) sink(level, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace qvl::exec
