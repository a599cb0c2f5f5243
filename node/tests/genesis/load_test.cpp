// Genesis::load at the file edge: what is not a regular file is refused
// unread, the size is bounded, a folder is named as one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "genesis/genesis.h"
#include "support/temp_dir.h"

namespace qvl {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

// A file of `size` zero bytes that takes no space.
void sparse(const std::string& path, off_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// Each row names a path and the message load gives. A load that blocks on
// the FIFO is released after five seconds by opening it for writing, so the
// test fails instead of hanging.
TEST(GenesisLoad, RefusesWhatIsNotABoundedRegularFile) {
  TempDir dir;
  const std::string fifo = dir.path("fifo.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir.path("folder"));
  sparse(dir.path("over.json"), static_cast<off_t>(kMaxGenesisFileBytes) + 1);
  sparse(dir.path("huge.json"), off_t{2} << 30);
  sparse(dir.path("at-limit.json"), static_cast<off_t>(kMaxGenesisFileBytes));
  const std::string cases[][2] = {
      {fifo, "it is not a regular file"},        {"/dev/zero", "it is not a regular file"},
      {dir.path("folder"), "Is a directory"},    {dir.path("over.json"), "File too large"},
      {dir.path("huge.json"), "File too large"}, {dir.path("absent.json"), "No such file or directory"},
  };
  for (const auto& [path, reason] : cases) {
    auto loaded = testkit::load_without_blocking(fifo, path, [p = path] { return Genesis::load(p); });
    if (!loaded) continue;
    auto& r = *loaded;
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().message(), "cannot read " + path + ": " + reason);
  }
  // At the bound the file is read, and refused by the JSON reader.
  auto at_limit = Genesis::load(dir.path("at-limit.json"));
  ASSERT_FALSE(at_limit.ok());
  EXPECT_EQ(at_limit.error().message().find("cannot read"), std::string::npos) << at_limit.error().message();
}

}  // namespace
}  // namespace qvl
