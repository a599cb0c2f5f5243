#include "store/io.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "store/fault_fs.h"
#include "store/store.h"
#include "store_fixtures.h"

namespace qvl::store {
namespace {

using namespace testing;

TEST(TempPath, ReplacesTheExtension) {
  EXPECT_EQ(temp_path("d/blocks/000000000042.zst"), "d/blocks/000000000042.tmp");
  EXPECT_EQ(temp_path("d/snapshots/000000000500.json"), "d/snapshots/000000000500.tmp");
  EXPECT_EQ(temp_path("d/sign_state.json"), "d/sign_state.tmp");
  EXPECT_EQ(temp_path("d/htlc/indexed_from"), "d/htlc/indexed_from.tmp");
  EXPECT_EQ(temp_path("d.x/name"), "d.x/name.tmp");
  EXPECT_EQ(temp_path(".hidden"), ".hidden.tmp");
}

using WriteFn = Status (*)(FileSystem&, const std::string&, ByteView);

struct Writer {
  const char* name;
  WriteFn fn;
  bool durable;
};

const Writer kWriters[] = {{"write_atomic", &write_atomic, false}, {"write_durable", &write_durable, true}};

// Every call of every kind that a write makes, failed in turn with each
// errno, then a power cut: the target holds the old content or the whole
// new content, never a part of either; only write_durable reports a failed
// folder flush, and its success always survives the cut.
TEST(AtomicWrites, EveryInjectedFaultLeavesOldOrNewContent) {
  const std::string old_text(5000, 'o');
  const std::string new_text(7000, 'n');
  for (const Writer& w : kWriters) {
    // How many calls of each kind one write makes.
    uint64_t per_op[kOpCount] = {};
    {
      TempDir t;
      spit(t.sub("f.json"), old_text);
      FaultFs fs(t.path());
      ASSERT_TRUE(w.fn(fs, t.sub("f.json"), as_bytes(new_text)).ok());
      for (size_t op = 0; op < kOpCount; ++op) per_op[op] = fs.calls(static_cast<Op>(op));
    }
    for (size_t op = 0; op < kOpCount; ++op) {
      for (uint64_t nth = 1; nth <= per_op[op]; ++nth) {
        for (int err : {EIO, ENOSPC, EACCES}) {
          SCOPED_TRACE(
              fmt::format("{}: {} #{} fails with {}", w.name, op_name(static_cast<Op>(op)), nth, err));
          TempDir t;
          const std::string target = t.sub("f.json");
          spit(target, old_text);
          FaultFs fs(t.path());
          fs.fail(static_cast<Op>(op), nth, err);
          const Status s = w.fn(fs, target, as_bytes(new_text));
          ASSERT_TRUE(fs.fired());
          const std::string now = slurp(target);
          EXPECT_TRUE(now == old_text || now == new_text);
          // After the rename only the folder is left: opening or flushing it.
          const bool after_rename = now == new_text;
          if (after_rename) {
            EXPECT_EQ(s.ok(), !w.durable) << (s.ok() ? "" : s.error().message());
          } else {
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.error().message().find(files::os_error(err)) == std::string::npos, false)
                << s.error().message();
          }
          fs.clear_faults();
          fs.crash();
          const std::string after = slurp(target);
          EXPECT_TRUE(after == old_text || after == new_text);
          if (s.ok() && w.durable) {
            EXPECT_EQ(after, new_text);
          }
        }
      }
    }
  }
}

TEST(AtomicWrites, ShortWriteLeavesTheTargetWhole) {
  for (const Writer& w : kWriters) {
    SCOPED_TRACE(w.name);
    TempDir t;
    const std::string target = t.sub("f.json");
    spit(target, "old");
    FaultFs fs(t.path());
    fs.short_write(1, 3, ENOSPC);
    const Status s = w.fn(fs, target, as_bytes(std::string(100, 'x')));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), files::os_error(ENOSPC));
    EXPECT_EQ(s.error().code(), ErrorCode::io);
    EXPECT_EQ(slurp(target), "old");
    EXPECT_EQ(slurp(t.sub("f.tmp")), "xxx");  // left behind, truncated by the next write
    ASSERT_TRUE(w.fn(fs, target, as_bytes(std::string("new"))).ok());
    EXPECT_EQ(slurp(target), "new");
  }
}

TEST(AtomicWrites, FolderFlushFailureFailsOnlyTheDurableWrite) {
  for (const Writer& w : kWriters) {
    SCOPED_TRACE(w.name);
    TempDir t;
    FaultFs fs(t.path());
    fs.fail(Op::fsync, 2, EIO);  // the first flush is the file's
    const Status s = w.fn(fs, t.sub("g.json"), as_bytes(std::string("v")));
    EXPECT_EQ(s.ok(), !w.durable);
    if (w.durable) {
      EXPECT_EQ(s.error().message(), "directory fsync: " + files::os_error(EIO));
    }
    EXPECT_EQ(slurp(t.sub("g.json")), "v");  // in place; the caller treats it as not written
  }
  // A folder that cannot be opened: the same split.
  for (const Writer& w : kWriters) {
    TempDir t;
    FaultFs fs(t.path());
    fs.fail(Op::open, 2, EACCES);
    EXPECT_EQ(w.fn(fs, t.sub("h.json"), as_bytes(std::string("v"))).ok(), !w.durable) << w.name;
  }
  TempDir t;
  FaultFs fs(t.path());
  fs.fail(Op::fsync, 1, EIO);
  EXPECT_EQ(write_durable(fs, t.sub("i.json"), as_bytes(std::string("v"))).error().message(),
            "fsync: " + files::os_error(EIO));
}

TEST(AtomicWrites, UndurableRenameIsLostInACrash) {
  // write_atomic whose folder flush failed: reported written, and a power
  // cut brings the old file back whole.
  TempDir t;
  spit(t.sub("f.json"), "old");
  FaultFs fs(t.path());
  fs.fail(Op::fsync, 2, EIO);
  ASSERT_TRUE(write_atomic(fs, t.sub("f.json"), as_bytes(std::string("new"))).ok());
  fs.crash();
  EXPECT_EQ(slurp(t.sub("f.json")), "old");
  EXPECT_FALSE(exists(t.sub("f.tmp")));
}

TEST(StoreOpen, CreatesFoldersPrivateWhateverTheUmask) {
  TempDir t;
  const mode_t old = ::umask(0);
  auto s = Store::open(t.sub("a/b/data"), 0);
  auto lock = lock_data_dir(t.sub("a/b/data"));
  ::umask(old);
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_TRUE(lock.ok()) << lock.error().message();
  EXPECT_EQ(s->snapshot_interval, 1u);
  EXPECT_FALSE(s->history);
  for (const char* sub : {"a", "a/b", "a/b/data", "a/b/data/blocks", "a/b/data/snapshots", "a/b/data/valsets",
                          "a/b/data/htlc"}) {
    EXPECT_EQ(mode_of(t.sub(sub)), 0700u) << sub;
  }
  EXPECT_EQ(mode_of(t.sub("a/b/data/LOCK")), 0600u);
  EXPECT_FALSE(exists(t.sub("a/b/data/history")));
  // An existing, complete directory opens again unchanged.
  EXPECT_TRUE(Store::open(t.sub("a/b/data"), 500).ok());
}

// A folder that cannot be made is named, the system's words last.
TEST(StoreOpen, FolderFailureNamesTheFolder) {
  TempDir t;
  spit(t.sub("file"), "x");
  auto s = Store::open(t.sub("file"), 1);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "cannot create the folder " + t.sub("file") + ": " + files::os_error(ENOTDIR));
  auto fs = std::make_shared<FaultFs>(t.path());
  ASSERT_TRUE(make_dirs(*fs, t.sub("d"), kDirMode).ok());
  // Making d/blocks asks for every folder on the way to d (they exist),
  // then for d/blocks: that last call fails, as on a read-only disk.
  fs->fail(Op::mkdir, fs->calls(Op::mkdir) + 1, EROFS);
  EXPECT_EQ(Store::open(t.sub("d"), 1, fs).error().message(),
            "cannot create the folder " + t.sub("d/blocks") + ": " + files::os_error(EROFS));
}

// The lock against a real second process: a forked child that tries to
// take it and reports the outcome through its exit code and a pipe.
std::string lock_in_child(const std::string& dir) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto l = lock_data_dir(dir);
    const std::string msg = l.ok() ? "locked" : l.error().message();
    (void)!::write(fds[1], msg.data(), msg.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  return out;
}

TEST(DataDirLock, SecondProcessIsRefusedUntilTheFirstLetsGo) {
  TempDir t;
  const std::string dir = t.sub("data");
  {
    auto first = lock_data_dir(dir);
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ(lock_in_child(dir),
              fmt::format("data directory {} is in use by another quorveler process (lock file "
                          "{}/LOCK); stop it first",
                          dir, dir));
  }
  EXPECT_EQ(lock_in_child(dir), "locked");
  EXPECT_TRUE(exists(dir + "/LOCK"));
}

TEST(DataDirLock, OtherLockFailuresCarryContext) {
  TempDir t;
  FaultFs fs(t.path());
  fs.fail(Op::lock, 1, ENOLCK);
  auto l = lock_data_dir(t.sub("d"), fs);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().message(), "cannot lock the data directory: " + files::os_error(ENOLCK));
  // A data directory on a read-only file system: the lock file cannot be
  // opened for writing, and the message says which file.
  fs.fail(Op::open, 1, EROFS);
  l = lock_data_dir(t.sub("d"), fs);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().message(),
            "cannot open the lock file " + t.sub("d/LOCK") + ": " + files::os_error(EROFS));
}

}  // namespace
}  // namespace qvl::store
