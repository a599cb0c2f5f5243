// The machine-wide validator lock: its record, its hardening against links,
// pipes and modes, a second holder, the takeover rules, and
// ensure_private_dir.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "desktop/src/main/validator_lock.h"
#include "desktop_support.h"

namespace qvl::desktop {
namespace {

using testing::write_file;
using testkit::read_text;
using testkit::TempDir;

// lstat reports on a symbolic link itself, not on its target. The mask drops the file type and
// keeps the permission, setuid, setgid and sticky bits; a failed lstat leaves the zeroed struct,
// so the result is 0.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Another process holding the lock on `path` until this goes.
class OtherHolder {
 public:
  // The constructor returns once the child has reported over the pipe, so a test never races the
  // child for the lock. The file must exist already, as the open has no O_CREAT.
  explicit OtherHolder(const std::string& path) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      // An flock belongs to the open file description, so the child opens the file itself and does
      // not rely on anything inherited across the fork.
      const int fd = ::open(path.c_str(), O_RDWR);
      const char ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      // The child must stay alive, since its end would release the lock, and must never return
      // into the test runner.
      for (;;) ::pause();
    }
    ::close(ready[1]);
    // The parent has closed its write end, so a child that dies early gives end of file instead of
    // a hang; the initial 'n' then fails the second check as well.
    char ok = 'n';
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y');
    ::close(ready[0]);
  }
  // Waiting after the kill leaves no zombie and means that the child's descriptor, and with it the
  // lock, is gone when this returns.
  ~OtherHolder() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

class ValidatorLock : public ::testing::Test {
 protected:
  std::string machine() const { return dir_.path("home/.local/share/Quorveler"); }
  std::string lock_path() const { return machine() + "/validator.lock"; }
  // The user and pid are fixed values so that the written record can be compared as text. `data`
  // picks the app folder, which lets one test act as two installations.
  LockOwner owner(const std::string& data = "app") const {
    return {dir_.path(data), dir_.path(data + "/node"), "alice", 4242};
  }
  std::string key_file(const std::string& data = "app") const { return dir_.path(data + "/node/validator.key.json"); }
  // The lock lasts as long as the returned descriptor. A test that checks a temporary result has
  // released the lock again by the end of that statement.
  Result<files::UniqueFd> take(std::string_view address, const std::string& data = "app") {
    return take_validator_lock(lock_path(), address, owner(data));
  }
  // The explicit chmod makes the mode independent of the umask.
  void prepare_machine_dir() {
    std::filesystem::create_directories(machine());
    ::chmod(machine().c_str(), 0700);
  }

  TempDir dir_;
};

TEST_F(ValidatorLock, AFirstTakeCreatesThePrivateDirectoryAndTheRecord) {
  auto lock = take("tqvlr1me");
  ASSERT_TRUE(lock.ok()) << lock.error().message();
  EXPECT_EQ(mode_of(machine()), 0700u);
  EXPECT_EQ(mode_of(lock_path()), 0600u);
  // The whole text is compared, so field order, indentation and the lack of a final line feed
  // count. Doubled braces are fmt's escape for single ones.
  EXPECT_EQ(read_text(lock_path()), fmt::format(R"({{
  "address": "tqvlr1me",
  "key_file": "{}",
  "data_dir": "{}",
  "user": "alice",
  "pid": 4242
}})",
                                               key_file(), dir_.path("app")));
  // Held: a second open, in this process too, cannot take it.
  EXPECT_EQ(take("tqvlr1me").error().message(), kLockHeld);
  (void)lock->close();
  EXPECT_TRUE(take("tqvlr1me").ok());
}

TEST_F(ValidatorLock, AnotherProcessHoldingItRefusesAtOnce) {
  // This take creates the file that the other process opens, and has let go of the lock before
  // that process asks for it.
  ASSERT_TRUE(take("tqvlr1me").ok());
  OtherHolder other(lock_path());
  EXPECT_EQ(take("tqvlr1me").error().message(), kLockHeld);
  // The recorded key file does not exist, which would allow a takeover by another address; the
  // held lock refuses all the same.
  EXPECT_EQ(take("tqvlr1other", "second-app").error().message(), kLockHeld);
}

TEST_F(ValidatorLock, LinksPipesAndOtherFilesAreRefused) {
  prepare_machine_dir();
  // The content is checked after each refusal to show that nothing was written through the link.
  write_file(dir_.path("elsewhere"), "keep");
  ::symlink(dir_.path("elsewhere").c_str(), lock_path().c_str());
  // This is the system's text for ELOOP, which open gives under O_NOFOLLOW when the last path
  // component is a link.
  EXPECT_EQ(take("a").error().message(),
            "cannot open the validator lock " + lock_path() + ": Too many levels of symbolic links");
  EXPECT_EQ(read_text(dir_.path("elsewhere")), "keep");

  const std::string plain = fmt::format(
      "The validator lock {} is not a plain file owned by you (link, hard link or another user's file). Remove it "
      "and try again.",
      lock_path());
  std::filesystem::remove(lock_path());
  ::link(dir_.path("elsewhere").c_str(), lock_path().c_str());
  // A hard link opens like any plain file of the same owner; its link count of 2 is what tells it
  // apart.
  EXPECT_EQ(take("a").error().message(), plain);  // a second hard link
  EXPECT_EQ(read_text(dir_.path("elsewhere")), "keep");

  std::filesystem::remove(lock_path());
  // Nobody holds the other end, so a blocking one-way open would hang the test here.
  ASSERT_EQ(::mkfifo(lock_path().c_str(), 0600), 0);
  EXPECT_EQ(take("a").error().message(), plain);  // a named pipe: refused, not waited on

  std::filesystem::remove(lock_path());
  std::filesystem::create_directory(lock_path());
  // A directory already fails in the open, so the message carries the system's text and not the
  // plain-file one.
  EXPECT_EQ(take("a").error().message(),
            "cannot open the validator lock " + lock_path() + ": Is a directory");

  // Giving a file to another user takes root, so other runs skip this case.
  if (::geteuid() == 0) {
    std::filesystem::remove(lock_path());
    write_file(lock_path(), "");
    ASSERT_EQ(::chown(lock_path().c_str(), 12345, 12345), 0);
    EXPECT_EQ(take("a").error().message(), plain);  // another user's file
  }
}

TEST_F(ValidatorLock, TheDirectoryMustBeTheUsersOwn) {
  const std::string not_dir = fmt::format(
      "The validator lock directory {} is not a directory owned by you. Remove it and try again.", machine());
  std::filesystem::create_directories(dir_.path("home/.local/share"));
  write_file(machine(), "a file");
  EXPECT_EQ(take("a").error().message(), not_dir);
  std::filesystem::remove(machine());
  // The target is a real directory of the same user, which leaves the link as the sole reason to
  // refuse.
  std::filesystem::create_directories(dir_.path("real"));
  ::symlink(dir_.path("real").c_str(), machine().c_str());
  EXPECT_EQ(take("a").error().message(), not_dir);  // a link to a directory is not one
  std::filesystem::remove(machine());
  if (::geteuid() == 0) {
    std::filesystem::create_directories(machine());
    ASSERT_EQ(::chown(machine().c_str(), 12345, 12345), 0);
    EXPECT_EQ(take("a").error().message(), not_dir);
    std::filesystem::remove(machine());
  }
  // A parent that cannot be made.
  write_file(dir_.path("blocked"), "x");
  // A plain file stands where a parent directory is needed, and the message names that parent, not
  // the lock directory.
  auto blocked = take_validator_lock(dir_.path("blocked/Quorveler/validator.lock"), "a", owner());
  EXPECT_EQ(blocked.error().message(), "cannot create " + dir_.path("blocked") + ": Not a directory");
}

TEST_F(ValidatorLock, WideModesAreNarrowed) {
  prepare_machine_dir();
  ::chmod(machine().c_str(), 0777);
  write_file(lock_path(), "");
  ::chmod(lock_path().c_str(), 0644);
  ASSERT_TRUE(take("a").ok());
  EXPECT_EQ(mode_of(machine()), 0700u);
  EXPECT_EQ(mode_of(lock_path()), 0600u);
  // Only group or others' write bits make the directory too open.
  ::chmod(machine().c_str(), 0750);
  // 0750 & 0022 is 0, so the mode stays, while 0777 & 0022 is 0022 and was narrowed above.
  ASSERT_TRUE(take("a").ok());
  EXPECT_EQ(mode_of(machine()), 0750u);
}

TEST_F(ValidatorLock, TakeoverRules) {
  prepare_machine_dir();
  // Writes a record by hand without taking the lock, so each case starts from a known owner.
  auto record = [&](const std::string& address, const std::string& key) {
    write_file(lock_path(), fmt::format(R"({{"address": "{}", "key_file": "{}", "pid": 1}})", address, key));
    ::chmod(lock_path().c_str(), 0600);
  };
  // Another address whose key still exists: refused, the record kept.
  std::filesystem::create_directories(dir_.path("first/node"));
  // The key's existence is what blocks the takeover.
  write_file(key_file("first"), "{}");
  record("tqvlr1first", key_file("first"));
  const std::string before = read_text(lock_path());
  EXPECT_EQ(take("tqvlr1second").error().message(),
            fmt::format("This computer already has a validator key (tqvlr1first, in {}). Only one validator key per "
                        "machine is allowed. Delete that key first if it is no longer used.",
                        key_file("first")));
  EXPECT_EQ(read_text(lock_path()), before);

  // The same address, or this app's own key file (however spelled), or a
  // key that is gone: taken over with a fresh record.
  EXPECT_TRUE(take("tqvlr1first").ok());
  // The successful take before this rewrote the record, so it has to be set up again.
  record("tqvlr1first", key_file("first"));
  EXPECT_TRUE(take("tqvlr1first", "first").ok());
  // The address differs and the key still exists, so the path alone decides: without the doubled
  // slash and the dot it equals this app's own key file.
  record("tqvlr1other", dir_.path("first//node/./validator.key.json"));
  EXPECT_TRUE(take("tqvlr1mine", "first").ok());
  record("tqvlr1first", key_file("first"));
  // With another address and another app folder, the vanished key is the one ground left for the
  // takeover.
  std::filesystem::remove(key_file("first"));
  EXPECT_TRUE(take("tqvlr1second").ok());
  EXPECT_NE(read_text(lock_path()).find("\"address\": \"tqvlr1second\""), std::string::npos);

  // Content that names nothing is overwritten without complaint.
  for (const std::string content : {"", "not json", "\xff\xfe", "[1]", R"({"address": 5})"}) {
    // Replaces the record left by the previous pass, which already names tqvlr1third.
    write_file(lock_path(), content);
    ASSERT_TRUE(take("tqvlr1third").ok()) << content;
    EXPECT_NE(read_text(lock_path()).find("tqvlr1third"), std::string::npos);
  }
}

TEST_F(ValidatorLock, AtStartAFailedAddressIsTheFailure) {
  auto refused = lock_at_start(Result<std::string>(Error("`address` failed: no key")), lock_path(), owner());
  EXPECT_EQ(refused.error().message(), "`address` failed: no key");
  // The address error is returned before the lock is touched, so not even the directory appears.
  EXPECT_FALSE(std::filesystem::exists(machine()));
  EXPECT_TRUE(lock_at_start(Result<std::string>(std::string("tqvlr1me")), lock_path(), owner()).ok());
}

TEST(LockRecord, OnlyAddressAndKeyFileAreRead) {
  // The pid of the wrong type does not spoil the two fields that are read.
  const LockRecord r = read_lock_record(R"({"address": "a", "key_file": "k", "pid": "x"})");
  EXPECT_EQ(r.address, "a");
  EXPECT_EQ(r.key_file, "k");
  // Values that are not strings read as empty, as does text that does not parse.
  const LockRecord odd = read_lock_record(R"({"address": 1, "key_file": null})");
  EXPECT_EQ(odd.address, "");
  EXPECT_EQ(odd.key_file, "");
  EXPECT_EQ(read_lock_record("{").address, "");
}

TEST(EnsurePrivateDir, NarrowsOpenDirectoriesOnly) {
  TempDir dir;
  // Neither level exists yet, so the parent has to be created too.
  const std::string d = dir.path("a/b");
  ASSERT_TRUE(ensure_private_dir(d).ok());
  EXPECT_EQ(mode_of(d), 0700u);
  ::chmod(d.c_str(), 0755);
  ASSERT_TRUE(ensure_private_dir(d).ok());
  EXPECT_EQ(mode_of(d), 0700u);
  // A chmod updates the change time even when the mode stays the same, so equal times show that no
  // chmod took place.
  struct stat before {};
  ::stat(d.c_str(), &before);
  ASSERT_TRUE(ensure_private_dir(d).ok());
  struct stat after {};
  ::stat(d.c_str(), &after);
  EXPECT_EQ(before.st_ctim.tv_nsec, after.st_ctim.tv_nsec);  // not touched
  EXPECT_EQ(before.st_ctim.tv_sec, after.st_ctim.tv_sec);

  std::filesystem::create_directories(dir.path("open"));
  ::chmod(dir.path("open").c_str(), 0755);
  ::symlink(dir.path("open").c_str(), dir.path("link").c_str());
  ASSERT_TRUE(ensure_private_dir(dir.path("link")).ok());
  EXPECT_EQ(mode_of(dir.path("open")), 0755u);  // a link is not followed

  testing::write_file(dir.path("file"), "x");
  EXPECT_EQ(ensure_private_dir(dir.path("file/sub")).error().message(),
            "cannot create " + dir.path("file/sub") + ": Not a directory");
}

}  // namespace
}  // namespace qvl::desktop
