// The logger of `run`: line form, levels, colours.
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "main/run_logger.h"

namespace qvl::cli {
namespace {

// Checks what the logger of run writes to standard output: which levels appear, how a line is laid
// out and when colour is used. logged() captures the stream while one message goes out at each of
// five levels. made_writing_to() builds a logger while another descriptor stands in for standard
// output; as both loggers are later captured the same way, a difference in colour can only come
// from the moment they were made.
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
  // regex_match must consume the whole output, so a trace or debug line would fail it. Level names
  // are right-aligned to five characters.
  EXPECT_TRUE(std::regex_match(
      out, std::regex(ts + "  INFO started 1\n" + ts + "  WARN careful\n" + ts + " ERROR broken\n")))
      << out;
}

TEST(RunLogger, ColourOnlyOnATerminalWithoutNoColor) {
  // An empty NO_COLOR counts as unset, and a file gets no colour in any case.
  struct Case {
    const char* no_color;  // null: unset
    bool terminal;
    bool coloured;
  } const cases[] = {
      {nullptr, true, true},   {"", true, true},   {"1", true, false},
      {nullptr, false, false}, {"", false, false}, {"1", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_log_coloured(c.no_color, c.terminal), c.coloured)
        << (c.no_color ? c.no_color : "(unset)") << (c.terminal ? " on a terminal" : " into a file");
  }
}

// A logger made while standard output is `fd`.
std::shared_ptr<spdlog::logger> made_writing_to(int fd) {
  // Text already buffered must reach the real output before the descriptor is swapped.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  // Made without an argument, so the logger decides on colour from the descriptor now in place.
  auto log = make_run_logger();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  return log;
}

// The decision made from the real standard output: a terminal (a pty) gets
// colour codes, a file none.
TEST(RunLogger, AsksStandardOutputWhetherItIsATerminal) {
  ::unsetenv("NO_COLOR");
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  auto on_terminal = made_writing_to(slave);
  ::close(slave);
  ::close(master);
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  auto into_file = made_writing_to(::fileno(file));
  std::fclose(file);
  EXPECT_NE(logged(on_terminal).find("\x1b["), std::string::npos);
  EXPECT_EQ(logged(into_file).find("\x1b["), std::string::npos);
}

}  // namespace
}  // namespace qvl::cli
