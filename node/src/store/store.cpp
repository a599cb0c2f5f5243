/*
 * Lays out the data directory: it creates the folders, maps block heights to file paths and takes
 * the lock that keeps a second process out. Store::open does not take that lock itself;
 * lock_data_dir is a separate call.
 */
#include "store/store.h"

#include <fcntl.h>

#include <cerrno>

#include "store/io.h"

namespace qvl::store {

// Zero padding makes name order match height order up to twelve digits; 42 becomes "000000000042".
std::string height_name(uint64_t h) { return fmt::format("{:012}", h); }

bool needs_epoch_certificate(const types::BlockHeader& h) {
  return h.validators_hash != h.next_validators_hash;
}

Result<Store> Store::open(const std::string& dir, uint64_t snapshot_interval,
                          std::shared_ptr<FileSystem> fs) {
  for (const char* sub : {"blocks", "snapshots", "valsets", "htlc"}) {
    QVL_TRY(make_dirs(*fs, join(dir, sub), kDirMode));
  }
  Store s;
  s.dir = dir;
  // With an interval of 0, save_snapshot would compute a distance of 0 and remove the snapshot it
  // had just written.
  s.snapshot_interval = snapshot_interval == 0 ? 1 : snapshot_interval;
  s.fs = std::move(fs);
  return s;
}

std::string Store::path(uint64_t h) const { return join(dir, "blocks/" + height_name(h) + ".zst"); }
std::string Store::legacy_path(uint64_t h) const { return join(dir, "blocks/" + height_name(h) + ".json"); }
std::string Store::snap_path(uint64_t h) const { return join(dir, "snapshots/" + height_name(h) + ".json"); }
std::string Store::history_path(uint64_t h) const { return join(dir, "history/" + height_name(h) + ".zst"); }

Result<DirLock> lock_data_dir(const std::string& dir, FileSystem& fs) {
  QVL_TRY(make_dirs(fs, dir, kDirMode));
  const std::string lock_path = join(dir, "LOCK");
  files::UniqueFd fd;
  // Never truncated, never written: only its lock matters.
  if (int err = fs.open(lock_path, O_RDWR | O_CREAT, kFileMode, fd))
    return os_failure(err).with_context(fmt::format("cannot open the lock file {}", lock_path));
  // Contention gets its own message; both errno names are tested because POSIX lets them differ.
  if (int err = fs.lock(fd.get())) {
    if (err == EWOULDBLOCK || err == EAGAIN) {
      return fail(ErrorCode::io,
                  "data directory {} is in use by another quorveler process (lock file {}); stop it first",
                  dir, lock_path);
    }
    return os_failure(err).with_context("cannot lock the data directory");
  }
  // The descriptor moves into the DirLock, since closing it on return would release the lock.
  return DirLock(std::move(fd));
}

}  // namespace qvl::store
