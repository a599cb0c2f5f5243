// The store's file layer: every call the store makes to the file system goes
// through one FileSystem, so that tests can swap in FaultFs (fault_fs.h) and
// see what the store does when a disk fails, fills up, refuses access or the
// machine loses power.
//
// The calls are the plain POSIX ones the store needs and nothing more. Each
// returns 0 or the errno value of its failure; the store turns errno into
// words (errors.h) and decides, by errno, what a failure means (ENOENT is
// "absent", EWOULDBLOCK on lock is "in use").
//
// PosixFs is the real one (posix_fs()). Descriptors are util/file.h's
// UniqueFd, closed on every path. A FileSystem is safe to use from several
// threads at once for different files; PosixFs keeps no state at all.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "util/bytes.h"
#include "util/file.h"

namespace qvl::store {

struct FileInfo {
  uint64_t size = 0;
  bool regular = false;
  bool directory = false;
};

// The kinds of call, as FaultFs counts and fails them.
enum class Op : uint8_t { open, read, write, fsync, rename, list, stat, remove, mkdir, lock };
inline constexpr size_t kOpCount = 10;
const char* op_name(Op op);

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // open(2) with O_CLOEXEC added. When `flags` has O_CREAT, a file this call
  // creates gets exactly the permission bits `mode`, whatever the umask.
  virtual int open(const std::string& path, int flags, mode_t mode, files::UniqueFd& out) = 0;
  // One positioned read of up to into.size() bytes (EINTR retried); `got`
  // 0 at the end of the file.
  virtual int read(int fd, uint64_t offset, std::span<uint8_t> into, size_t& got) = 0;
  // Writes all of `data` at the current position (short writes continued).
  virtual int write(int fd, ByteView data) = 0;
  // Flushes the file's (or folder's) data to stable storage.
  virtual int fsync(int fd) = 0;
  virtual int fstat(int fd, FileInfo& out) = 0;
  virtual int stat(const std::string& path, FileInfo& out) = 0;
  // rename(2): replaces `to` in one step.
  virtual int rename(const std::string& from, const std::string& to) = 0;
  // The names in a folder, without "." and "..", in no particular order.
  virtual int list(const std::string& dir, std::vector<std::string>& names) = 0;
  virtual int remove(const std::string& path) = 0;
  // One folder, with exactly the permission bits `mode`; EEXIST if present.
  virtual int mkdir(const std::string& path, mode_t mode) = 0;
  // An exclusive advisory lock on the whole open file, without waiting
  // (EWOULDBLOCK when another open file holds it). The operating system
  // drops it when the file is closed or the process ends.
  virtual int lock(int fd) = 0;
};

// The real file system.
class PosixFs final : public FileSystem {
 public:
  int open(const std::string& path, int flags, mode_t mode, files::UniqueFd& out) override;
  int read(int fd, uint64_t offset, std::span<uint8_t> into, size_t& got) override;
  int write(int fd, ByteView data) override;
  int fsync(int fd) override;
  int fstat(int fd, FileInfo& out) override;
  int stat(const std::string& path, FileInfo& out) override;
  int rename(const std::string& from, const std::string& to) override;
  int list(const std::string& dir, std::vector<std::string>& names) override;
  int remove(const std::string& path) override;
  int mkdir(const std::string& path, mode_t mode) override;
  int lock(int fd) override;
};

// The process-wide real file system.
std::shared_ptr<FileSystem> posix_fs();

}  // namespace qvl::store
