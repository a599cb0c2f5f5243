// The system opener: the text reaches the program as one argument, never
// through a shell; texts an opener would take for options are refused; the
// opener is reaped whatever it does.
#include "desktop/src/shell/system_open.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"

namespace qvl::shell {
namespace {

namespace fs = std::filesystem;
using testkit::read_text;
using testkit::TempDir;

// An opener that writes its argument count and each argument, bracketed.
std::string fake_opener(const TempDir& dir) {
  const std::string path = dir.path("opener");
  std::ofstream(path) << "#!/bin/sh\n"
                         "out=\"$(dirname \"$0\")/argv\"\n"
                         "printf '%s\\n' \"$#\" > \"$out.tmp\"\n"
                         "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> \"$out.tmp\"; done\n"
                         "mv \"$out.tmp\" \"$out\"\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

std::string wait_for_file(const std::string& path) {
  // Waits at most 500 x 10 ms, five seconds, and then reads whatever is there, so a missing file
  // shows up in the caller's comparison.
  for (int i = 0; i < 500 && !fs::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return read_text(path);
}

// The children of this process that have not been reaped.
int unreaped_children() {
  int n = 0;
  // Linux lists children under the thread that started them, so the lists of all threads are added
  // up. A zombie stays listed until it is waited for.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    for (std::string pid; children >> pid;) ++n;
  }
  return n;
}

TEST(SystemOpen, TheTextIsOneArgumentAndNoShellReadsIt) {
  TempDir dir;
  const std::string opener = fake_opener(dir);
  // A shell reading this text would split it at the space and run the touch, which would leave the
  // file "pwned" behind.
  const std::string text = "https://example.org/a b?q=$(touch " + dir.path("pwned") + ")&x='y';`id`";
  ASSERT_TRUE(open_with_system(text, opener).ok());
  EXPECT_EQ(wait_for_file(dir.path("argv")), "1\n[" + text + "]\n");
  EXPECT_FALSE(fs::exists(dir.path("pwned")));
  // The opener writes its file before it ends, so the reaping may come a little later than the
  // result.
  for (int i = 0; i < 500 && unreaped_children() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(unreaped_children(), 0) << "the opener is reaped, not left a zombie";
}

TEST(SystemOpen, RefusesWhatAnOpenerWouldMisread) {
  TempDir dir;
  const std::string opener = fake_opener(dir);
  struct Case {
    std::string text;
    std::string message;
  };
  // The text with the NUL gives its length, 8, because a plain literal would stop after "/tmp/a".
  const Case cases[] = {
      {"--version", "cannot open --version: it would be read as an option"},
      {"-", "cannot open -: it would be read as an option"},
      {std::string("/tmp/a\0b", 8), "cannot open a text that holds a NUL character"},
      {"", "nothing to open"},
  };
  for (const auto& c : cases) {
    Status opened = open_with_system(c.text, opener);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message(), c.message);
  }
  // Gives an opener started by mistake the time to write its file before the check that there is
  // none.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(dir.path("argv"))) << "nothing was started";
}

TEST(SystemOpen, AMissingOpenerIsAFailureThatNamesIt) {
  // The failure to start comes back from this very call, with the system's own text for the error,
  // and not later from a child.
  Status opened = open_with_system("https://example.org/", "/nonexistent/xdg-open");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(), "cannot start /nonexistent/xdg-open: No such file or directory");
  EXPECT_STREQ(kSystemOpener, "/usr/bin/xdg-open");
}

}  // namespace
}  // namespace qvl::shell
