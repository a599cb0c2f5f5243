// FaultFs: a FileSystem over the real one that fails on request and can
// forget everything that was not made durable, as a power cut would.
//
// Faults (each fires once, on the n-th call counted from when it was set):
//   - fail(op, n, err): the n-th call of kind `op` fails with errno `err`
//     (EIO, ENOSPC, EACCES, ...) and does nothing;
//   - fail_any(n, err): the n-th call of any kind;
//   - short_write(n, keep, err): the n-th write puts only its first `keep`
//     bytes in the file, then fails with `err`.
//
// Crash model (crash()): a file's content survives only as of its last
// fsync; a name in a folder (created, renamed in, removed) survives only as
// of the folder's last fsync. crash() puts the real files back into that
// state: files whose names were not made durable disappear, removed or
// replaced names come back with their durable content, and data written
// since a file's last fsync is dropped. Folders themselves count as durable
// once created. Files that existed before FaultFs first touched their folder
// count as durable as they were then. After crash() every descriptor opened
// through this FaultFs must be considered lost; open the store again.
//
// The crash model only ever looks at and rewrites folders inside `root`
// (given at construction, normally a test's scratch folder); files outside
// it pass through untracked and are never touched by crash().
//
// Calls are counted per kind (calls(op)). Not thread-safe: one test thread.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "store/fs.h"

namespace qvl::store {

class FaultFs final : public FileSystem {
 public:
  explicit FaultFs(std::string root, std::shared_ptr<FileSystem> base = posix_fs());

  void fail(Op op, uint64_t nth, int err);
  void fail_any(uint64_t nth, int err);
  void short_write(uint64_t nth, size_t keep, int err);
  // Removes every pending fault.
  void clear_faults();
  // Whether a fault set earlier has fired.
  bool fired() const { return fired_; }

  uint64_t calls(Op op) const { return counts_[static_cast<size_t>(op)]; }
  uint64_t total_calls() const;

  // Drops everything not yet durable (see above).
  void crash();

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

 private:
  struct Pending {
    bool any = false;
    Op op = Op::open;
    uint64_t at = 0;  // fires when the counter reaches this
    int err = 0;
    bool short_write = false;
    size_t keep = 0;
  };
  // Counts the call; returns the pending fault that fires on it, if any.
  std::optional<Pending> tick(Op op);
  void track_folder(const std::string& dir);
  static std::string folder_of(const std::string& path);
  static std::string name_of(const std::string& path);

  bool inside_root(const std::string& dir) const;

  std::string root_;
  std::shared_ptr<FileSystem> base_;
  std::array<uint64_t, kOpCount> counts_{};
  uint64_t any_count_ = 0;
  std::vector<Pending> pending_;
  bool fired_ = false;

  // Crash bookkeeping. Files are identified by a number given when first
  // seen; `live_` maps current paths to them, `durable_names_` each tracked
  // folder's names as of its last fsync, `durable_data_` each file's content
  // as of its last fsync (none: never synced, empty after a crash).
  int next_id_ = 1;
  std::map<std::string, int> live_;
  std::map<std::string, std::map<std::string, int>> durable_names_;
  std::map<int, std::optional<std::string>> durable_data_;
  std::map<int, int> fd_file_;            // descriptor -> file id
  std::map<int, std::string> fd_folder_;  // descriptor -> folder path
};

}  // namespace qvl::store
