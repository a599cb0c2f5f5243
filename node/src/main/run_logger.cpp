/*
 * Builds the logger a running node writes to standard output, with UTC times, and makes it the
 * process default. Block execution reports through a plain function pointer, which forwards its
 * lines to that same default logger, so both kinds of record share one format and one level.
 */
#include "main/run_logger.h"

#include <unistd.h>

#include <cstdlib>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "exec/block_log.h"

namespace qvl::cli {

namespace {

// The level as five characters, right-aligned.
class LevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    // Indexed by spdlog's numeric level: warn is 3 and gives " WARN". Critical, 5, prints as ERROR
    // too.
    static constexpr std::string_view kNames[] = {"TRACE", "DEBUG", " INFO", " WARN",
                                                  "ERROR", "ERROR", "  OFF"};
    const auto i = static_cast<size_t>(msg.level);
    const std::string_view n = i < std::size(kNames) ? kNames[i] : "  ???";
    dest.append(n.data(), n.data() + n.size());
  }
  // spdlog clones custom flags along with their formatter; this one has no state, so a new object
  // is an equal copy.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// Block execution's lines (slashes, jailing, recoveries, issued assets,
// clawbacks) into the default logger. spdlog's loggers are thread-safe, as
// the execution sink must be.
void execution_line(exec::LogLevel level, std::string_view line) {
  switch (level) {
    // The line is passed as an argument, not as the format, so braces in it are printed as they
    // are.
    case exec::LogLevel::error: spdlog::error("{}", line); break;
    case exec::LogLevel::warn: spdlog::warn("{}", line); break;
    case exec::LogLevel::info: spdlog::info("{}", line); break;
    case exec::LogLevel::debug: spdlog::debug("{}", line); break;
  }
}

}  // namespace

// An empty NO_COLOR counts as unset: on a terminal "" keeps colour and "1" turns it off.
bool run_log_coloured(const char* no_color, bool terminal) { return terminal && !(no_color && *no_color); }

std::shared_ptr<spdlog::logger> make_run_logger(std::optional<bool> color) {
  if (!color) color = run_log_coloured(std::getenv("NO_COLOR"), ::isatty(STDOUT_FILENO) == 1);
  auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(*color ? spdlog::color_mode::always
                                                                           : spdlog::color_mode::never);
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // The flag is added first because set_pattern compiles the pattern at once and must already know
  // '*'.
  formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
  sink->set_formatter(std::move(formatter));
  auto logger = std::make_shared<spdlog::logger>("quorveler", std::move(sink));
  logger->set_level(spdlog::level::info);
  // Same threshold as the level, so each record that is kept is flushed immediately.
  logger->flush_on(spdlog::level::info);
  return logger;
}

void install_run_logger() {
  spdlog::set_default_logger(make_run_logger());
  exec::set_log_sink(&execution_line);
}

}  // namespace qvl::cli
