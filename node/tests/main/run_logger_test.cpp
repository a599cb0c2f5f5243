// The logger of `run`: line form, levels, colours.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "main/run_logger.h"

namespace qvl::cli {
namespace {

std::string logged(const std::shared_ptr<spdlog::logger>& log) {
  ::testing::internal::CaptureStdout();
  log->trace("t");
  log->debug("d");
  log->info("started {}", 1);
  log->warn("careful");
  log->error("broken");
  log->flush();
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

TEST(RunLogger, InfoAndAboveOneLineEachInUtc) {
  const std::string out = logged(make_run_logger(false));
  const std::string ts = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z";
  EXPECT_TRUE(std::regex_match(
      out, std::regex(ts + "  INFO started 1\n" + ts + "  WARN careful\n" + ts + " ERROR broken\n")))
      << out;
}

TEST(RunLogger, ColourUnlessNoColorIsNonEmpty) {
  struct Case {
    const char* no_color;  // null: unset
    bool coloured;
  } const cases[] = {{nullptr, true}, {"", true}, {"1", false}};
  for (const Case& c : cases) {
    if (c.no_color) {
      ::setenv("NO_COLOR", c.no_color, 1);
    } else {
      ::unsetenv("NO_COLOR");
    }
    const std::string out = logged(make_run_logger());
    EXPECT_EQ(out.find("\x1b[") != std::string::npos, c.coloured) << (c.no_color ? c.no_color : "(unset)");
  }
  ::unsetenv("NO_COLOR");
}

}  // namespace
}  // namespace qvl::cli
