/*
 * Guards validating with an exclusive flock on one file, whose content names the key it was last
 * taken for. take_validator_lock secures the folder, opens and inspects the file, locks it, and
 * only then reads the old record and replaces it, because before that another process may be
 * writing there. The lock lives in the returned descriptor, so the caller has to keep it open
 * while validating. lock_owner supplies the details for the record, and lock_at_start passes on an
 * earlier address failure.
 */
#include "desktop/src/main/validator_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "desktop/src/node/json_files.h"
#include "json/json.h"

namespace qvl::desktop {
namespace {

// Has to run before any other call that may change errno.
std::string os_text() { return files::os_error(errno); }

struct LockRecordOut {
  std::string address;
  std::string key_file;
  std::string data_dir;
  std::string user;
  uint32_t pid = 0;
};

// These names are the file's format: "address" and "key_file" have to match what read_lock_record
// looks up.
constexpr auto json_codec(LockRecordOut*) {
  using namespace json;
  using R = LockRecordOut;
  return record<R>("LockRecord", field("address", &R::address), field("key_file", &R::key_file),
                   field("data_dir", &R::data_dir), field("user", &R::user), field("pid", &R::pid));
}

// Two spellings of one path name the same file when their components agree
// ("a//b/" and "a/b").
bool same_path(const std::string& a, const std::string& b) {
  return std::filesystem::path(a).lexically_normal() == std::filesystem::path(b).lexically_normal();
}

// The lock file's folder, made private (steps that examine it without
// following a link).
Status prepare_lock_dir(const std::string& dir) {
  struct stat st {};
  // lstat reports a symbolic link as itself, so a link in the folder's place fails the directory
  // test below.
  if (::lstat(dir.c_str(), &st) != 0) {
    const std::string parent = std::filesystem::path(dir).parent_path().string();
    if (!parent.empty()) {
      if (Status s = create_dirs(parent); !s.ok()) return fail("cannot create {}: {}", parent, s.error().message());
    }
    // EEXIST is accepted because another process may create the folder after the first lstat; the
    // second one then examines whatever is there.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail("cannot create {}: {}", dir, os_text());
  }
  if (::lstat(dir.c_str(), &st) != 0) return fail("cannot read {}: {}", dir, os_text());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return fail("The validator lock directory {} is not a directory owned by you. Remove it and try again.", dir);
  }
  // Only write access for group or others matters here: 0755 is left alone, 0775 becomes 0700.
  if ((st.st_mode & 022) != 0 && ::chmod(dir.c_str(), 0700) != 0) return fail("cannot restrict {}: {}", dir, os_text());
  return {};
}

std::string read_all(int fd) {
  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  return content;
}

}  // namespace

std::string machine_lock_path(const Platform& p) { return machine_dir(p) + "/validator.lock"; }

// An empty address means that no key is claimed, so unreadable content does not stop the lock from
// being taken.
LockRecord read_lock_record(std::string_view content) {
  LockRecord r;
  auto v = json::parse(content);
  if (!v.ok()) return r;
  if (const json::Value* a = v->find("address"); a && a->is_string()) r.address = a->as_string();
  if (const json::Value* k = v->find("key_file"); k && k->is_string()) r.key_file = k->as_string();
  return r;
}

LockOwner lock_owner(const DataPaths& paths, const Platform& p) {
  LockOwner o;
  o.data_dir = paths.data_dir;
  o.node_dir = paths.node_dir;
  o.user = p.env("USER").value_or(p.env("USERNAME").value_or(""));
  o.pid = static_cast<uint32_t>(::getpid());
  return o;
}

Result<files::UniqueFd> take_validator_lock(const std::string& lock_path, std::string_view address,
                                            const LockOwner& owner) {
  const std::string key_file = owner.node_dir + "/validator.key.json";
  const std::string dir = std::filesystem::path(lock_path).parent_path().string();
  if (!dir.empty()) QVL_TRY(prepare_lock_dir(dir));

  // There is no O_TRUNC, since the file may still be another holder's and its record is needed
  // below. O_CLOEXEC keeps the descriptor out of programs this process starts; an inherited copy
  // would keep the flock alive after this one is closed.
  files::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail("cannot open the validator lock {}: {}", lock_path, os_text());
  struct stat st {};
  // Examines the opened file, not the path, so the checks hold for the very file that gets locked
  // even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return Error(os_text());
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()) {
    return fail(
        "The validator lock {} is not a plain file owned by you (link, hard link or another user's file). Remove "
        "it and try again.",
        lock_path);
  }
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) {
    return fail("cannot restrict {}: {}", lock_path, os_text());
  }
  // Non-blocking mode was needed only for the open.
  if (const int flags = ::fcntl(fd.get(), F_GETFL); flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return Error(std::string(kLockHeld));
  }

  std::string content = read_all(fd.get());
  if (!json::parse(content).ok()) content.clear();  // also content that is not UTF-8
  const LockRecord held = read_lock_record(content);
  std::error_code ec;
  // Refuses only when a different address is recorded under a different key file that still
  // exists. If A's key in /d1/node is recorded and B asks from /d2/node, B is refused until A's
  // file is deleted. The comparison of plain strings comes first and spares the path work; the
  // error_code form of exists gives false on an error and does not throw.
  if (!held.address.empty() && held.address != address && held.key_file != key_file &&
      !same_path(held.key_file, key_file) && std::filesystem::exists(held.key_file, ec)) {
    return fail(
        "This computer already has a validator key ({}, in {}). Only one validator key per machine is allowed. "
        "Delete that key first if it is no longer used.",
        held.address, held.key_file);
  }

  LockRecordOut record{std::string(address), key_file, owner.data_dir, owner.user, owner.pid};
  const std::string text = json::to_pretty(record);
  // Emptied first, or a shorter record would leave the tail of the old one behind it.
  while (::ftruncate(fd.get(), 0) != 0) {
    if (errno != EINTR) return Error(os_text());
  }
  // Reading left the position at the old end; writing from there would put a gap of zero bytes
  // before the record.
  if (::lseek(fd.get(), 0, SEEK_SET) < 0) return Error(os_text());
  QVL_TRY(files::write_all(fd.get(), as_bytes(text)));
  return fd;
}

Result<files::UniqueFd> lock_at_start(const Result<std::string>& address, const std::string& lock_path,
                                      const LockOwner& owner) {
  // A failed address returns before the lock file is touched.
  if (!address.ok()) return address.error();
  return take_validator_lock(lock_path, *address, owner);
}

Status ensure_private_dir(const std::string& dir) {
  if (Status s = create_dirs(dir); !s.ok()) return fail("cannot create {}: {}", dir, s.error().message());
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Error(os_text());
  // Stricter than the lock folder's test: read access counts too, so 0755 becomes 0700. A link is
  // no directory to lstat, so its target keeps its mode.
  if (S_ISDIR(st.st_mode) && (st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return fail("cannot restrict {}: {}", dir, os_text());
  }
  return {};
}

}  // namespace qvl::desktop
