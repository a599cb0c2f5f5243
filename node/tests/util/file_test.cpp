// The file layer: bounded reads that refuse what is not a regular file,
// creation that never overwrites and leaves nothing behind on failure,
// atomic replacement, descriptors closed on every path.
#include "util/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>

#include "support/temp_dir.h"
#include "util/secret.h"

namespace qvl::files {
namespace {

namespace fs = std::filesystem;
using testkit::read_text;
using testkit::TempDir;

// The stream is a temporary, so it is flushed and closed before the function returns and the next
// read sees the whole text.
void write_text(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// stat follows symlinks, so a link reports its target's mode. The mask drops the file-type bits
// and keeps the permission, setuid, setgid and sticky bits, which lets a result be compared with
// 0600 directly.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The read's message, or "ok:<contents>". A read that blocks on the FIFO at
// `fifo` is released after five seconds by opening it for writing, so the
// test fails instead of hanging.
std::string read_outcome(const std::string& path, size_t max, const std::string& fifo = "") {
  // std::launch::async forces a separate thread. A deferred task would run only inside get(), so
  // wait_for could not report a timeout and a blocked read would hang the test.
  auto done = std::async(std::launch::async, [&] { return read_file<std::string>(path, max); });
  if (done.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
    // A reader waiting in open() on a FIFO wakes once a writer opens it, and closing the writer
    // then gives that reader end of file. Both have to happen before done.get(), which would
    // otherwise wait forever. O_NONBLOCK keeps this open from blocking in turn when no reader is
    // there.
    UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    (void)writer.close();
    (void)done.get();
    return "blocked";
  }
  auto r = done.get();
  return r.ok() ? "ok:" + *r : r.error().message();
}

TEST(ReadFile, RefusesWhatIsNotABoundedRegularFile) {
  TempDir dir;
  write_text(dir.path("ten"), "0123456789");
  write_text(dir.path("empty"), "");
  fs::create_directory(dir.path("folder"));
  ASSERT_EQ(::mkfifo(dir.path("fifo").c_str(), 0600), 0);
  fs::create_symlink(dir.path("ten"), dir.path("link"));
  fs::create_symlink(dir.path("fifo"), dir.path("fifo-link"));
  struct Case {
    std::string path;
    size_t max;
    std::string want;
  };
  // The bound is inclusive: ten bytes pass with max 10 and fail with max 9, and an empty file
  // passes with max 0. Links are judged by their target. The last path carries a NUL byte; cut off
  // there, it would name the existing file "ten", so "Invalid argument" shows that the full string
  // is checked.
  const Case cases[] = {
      {dir.path("ten"), 10, "ok:0123456789"},
      {dir.path("ten"), 1 << 20, "ok:0123456789"},
      {dir.path("ten"), 9, "File too large"},
      {dir.path("empty"), 0, "ok:"},
      {dir.path("link"), 10, "ok:0123456789"},
      {dir.path("folder"), 10, "Is a directory"},
      {dir.path("fifo"), 10, "it is not a regular file"},
      {dir.path("fifo-link"), 10, "it is not a regular file"},
      {"/dev/zero", 10, "it is not a regular file"},
      {"/dev/null", 10, "it is not a regular file"},
      {dir.path("absent"), 10, "No such file or directory"},
      {dir.path("ten") + std::string(1, '\0') + "x", 10, "Invalid argument"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_outcome(c.path, c.max, dir.path("fifo")), c.want) << c.path;
  }
}

TEST(ReadFile, ASparseFileBeyondTheBoundIsRefusedUnread) {
  TempDir dir;
  const std::string path = dir.path("sparse");
  {
    // The inner scope closes the descriptor before the read. ftruncate sets a size of 2 GiB
    // without writing any data, so the test needs almost no disk space.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT, 0600));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::ftruncate(fd.get(), off_t{2} << 30), 0);
  }
  const auto start = std::chrono::steady_clock::now();
  // The bound is 64 MiB against a size of 2 GiB. A refusal based on the size alone takes no
  // reading, which the one-second limit below checks.
  auto r = read_file<Bytes>(path, size_t{64} << 20);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "File too large");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(ReadFile, FillsEachBufferType) {
  TempDir dir;
  const std::string path = dir.path("f");
  std::string big(100'000, 'x');  // past the first reservation's growth
  // Only the last byte differs, so the back() checks show that the end of the file arrived, not
  // just the right number of bytes.
  big[99'999] = 'y';
  write_text(path, big);
  EXPECT_EQ(*read_file<std::string>(path, big.size()), big);
  EXPECT_EQ(read_file<Bytes>(path, big.size())->size(), big.size());
  EXPECT_EQ(read_file<SecretBytes>(path, big.size())->back(), 'y');
  EXPECT_EQ(read_file<SecretChars>(path, big.size())->back(), 'y');
}

// The permission bits, the contents and the folder afterwards: nothing but
// the file itself.
TEST(CreateFile, CreatesCompleteFilesAndNeverOverwrites) {
  TempDir dir;
  const std::string path = dir.path("key.json");
  ASSERT_TRUE(create_file(path, as_bytes("secret"), 0600).ok());
  EXPECT_EQ(read_text(path), "secret");
  EXPECT_EQ(mode_of(path), 0600u);
  ASSERT_TRUE(create_file(dir.path("public"), as_bytes(""), 0644).ok());
  EXPECT_EQ(mode_of(dir.path("public")), 0644u);
  EXPECT_EQ(read_text(dir.path("public")), "");

  // The link's target does not exist. A creation that followed the link would succeed and make
  // "nowhere", which is why its absence is checked after the loop.
  fs::create_symlink(dir.path("nowhere"), dir.path("dangling"));
  fs::create_directory(dir.path("folder"));
  for (const char* taken : {"key.json", "dangling", "folder"}) {
    Status s = create_file(dir.path(taken), as_bytes("other"), 0600);
    ASSERT_FALSE(s.ok()) << taken;
    EXPECT_EQ(s.error().message(), "File exists") << taken;
    EXPECT_TRUE(already_exists(s.error())) << taken;
    EXPECT_EQ(s.error().code(), ErrorCode::exists) << taken;
  }
  EXPECT_EQ(read_text(path), "secret");
  EXPECT_FALSE(fs::exists(dir.path("nowhere")));

  // A missing parent folder has to stay distinct from a taken name: callers that test
  // already_exists must not mistake it for an earlier file.
  Status missing = create_file(dir.path("missing/key.json"), as_bytes("x"), 0600);
  EXPECT_EQ(missing.error().message(), "No such file or directory");
  EXPECT_EQ(missing.error().code(), ErrorCode::not_found);
  EXPECT_FALSE(already_exists(missing.error()));
  EXPECT_EQ(dir.names(), (std::set<std::string>{"key.json", "public", "dangling", "folder"}));
}

// Writes beyond RLIMIT_FSIZE fail with EFBIG (SIGXFSZ ignored), as a full
// disk fails them with ENOSPC: the first 4 KiB land, the rest does not.
class FileSizeLimit {
 public:
  // The limit holds for the whole process, not just for one file, so an instance should live only
  // around the call under test.
  explicit FileSizeLimit(rlim_t bytes) {
    // The signal is ignored before the limit drops, because the default action of SIGXFSZ ends the
    // process; ignored, the write returns EFBIG instead.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    struct rlimit lim = old_;
    // Only the soft limit is lowered. The hard limit stays as it was, so the destructor can raise
    // the soft one again without privileges.
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  // Undone in reverse order: the old limit is back before the old handler, so no write meets the
  // low limit with the signal active.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  struct rlimit old_ {};
  sighandler_t old_handler_;
};

TEST(CreateFile, AFailedWriteLeavesNothingAndARetrySucceeds) {
  TempDir dir;
  const std::string path = dir.path("key.json");
  const std::string text(10'000, 'k');
  {
    // The 10,000 bytes pass the 4096 limit part way through, so the failure comes after the file
    // has been started. The scope ends the limit before the retry.
    FileSizeLimit limit(4096);
    Status s = create_file(path, as_bytes(text), 0600);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "File too large");
  }
  // A partial file left here would also make the retry fail with "File exists", since create_file
  // never overwrites.
  EXPECT_TRUE(dir.names().empty());
  ASSERT_TRUE(create_file(path, as_bytes(text), 0600).ok());
  EXPECT_EQ(read_text(path), text);
}

TEST(ReplaceFile, ReplacesWholeOrNotAtAll) {
  TempDir dir;
  const std::string path = dir.path("state");
  // The target does not exist yet: replacing also works as a first write.
  ASSERT_TRUE(replace_file(path, as_bytes("first"), 0644).ok());
  EXPECT_EQ(read_text(path), "first");
  ASSERT_TRUE(replace_file(path, as_bytes("second, longer"), 0600).ok());
  EXPECT_EQ(read_text(path), "second, longer");
  // The mode comes from the latest call, not from the replaced file, which had 0644.
  EXPECT_EQ(mode_of(path), 0600u);
  {
    // Four bytes are fewer than the five of "third", so the new contents cannot be written in full
    // and the old ones must survive untouched.
    FileSizeLimit limit(4);
    EXPECT_EQ(replace_file(path, as_bytes("third"), 0600).error().message(), "File too large");
  }
  EXPECT_EQ(read_text(path), "second, longer");
  EXPECT_EQ(replace_file(dir.path("missing/state"), as_bytes("x"), 0600).error().message(),
            "No such file or directory");
  // Neither failed replacement may leave a temporary file beside the target.
  EXPECT_EQ(dir.names(), std::set<std::string>{"state"});
}

TEST(UniqueFd, ClosesOnEveryPathAndOnce) {
  // The plain number is kept so that fcntl(F_GETFD) can ask the kernel whether the descriptor is
  // still open; it returns -1 once it is closed.
  const int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    // The source must give up ownership on a move. Otherwise both destructors would close the same
    // number, and the second close could hit an unrelated file that had reused it.
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    EXPECT_NE(::fcntl(raw, F_GETFD), -1);
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed by b's destructor

  UniqueFd c(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int fd = c.get();
  EXPECT_TRUE(c.close().ok());
  EXPECT_TRUE(c.close().ok());  // idempotent
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);

  UniqueFd d(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // release() hands the descriptor to the caller without closing it, hence the explicit close at
  // the end.
  const int kept = d.release();
  EXPECT_FALSE(d.valid());
  EXPECT_NE(::fcntl(kept, F_GETFD), -1);
  ::close(kept);
}

}  // namespace
}  // namespace qvl::files
