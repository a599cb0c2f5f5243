/*
 * Carries out the store's file calls with plain POSIX functions, turning each failure into a
 * returned errno value. Opening, reading, writing and locking are retried when a signal interrupts
 * them. The class holds no state, so posix_fs() can give one shared object to the whole process.
 */
#include "store/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qvl::store {

const char* op_name(Op op) {
  // The order must match enum Op, whose value is the index; a new kind needs its name here and a
  // larger kOpCount.
  static constexpr const char* names[kOpCount] = {"open", "read", "write",  "fsync", "rename",
                                                  "list", "stat", "remove", "mkdir", "lock"};
  return names[static_cast<size_t>(op)];
}

namespace {

void fill(const struct stat& st, FileInfo& out) {
  out.size = static_cast<uint64_t>(st.st_size);
  out.regular = S_ISREG(st.st_mode);
  out.directory = S_ISDIR(st.st_mode);
}

}  // namespace

int PosixFs::open(const std::string& path, int flags, mode_t mode, files::UniqueFd& out) {
  // Whether this call creates the file decides whether its mode is ours to
  // set: an existing file keeps the bits its owner gave it.
  bool created = false;
  int fd;
  if (flags & O_CREAT) {
    // O_EXCL makes success mean that this call created the file. On EEXIST the file is opened
    // again without O_CREAT, unless the caller itself asked for O_EXCL.
    do fd = ::open(path.c_str(), (flags | O_CREAT | O_EXCL | O_CLOEXEC), mode);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      created = true;
    } else if (errno == EEXIST && !(flags & O_EXCL)) {
      do fd = ::open(path.c_str(), (flags & ~O_CREAT) | O_CLOEXEC);
      while (fd < 0 && errno == EINTR);
    }
  } else {
    do fd = ::open(path.c_str(), flags | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
  }
  if (fd < 0) return errno;
  // Owned before fchmod(), so the descriptor is closed if that fails; `out` is set only on
  // success.
  files::UniqueFd owned(fd);
  // The umask may have taken bits away; a created file gets exactly `mode`.
  if (created && ::fchmod(fd, mode) != 0) return errno;
  out = std::move(owned);
  return 0;
}

int PosixFs::read(int fd, uint64_t offset, std::span<uint8_t> into, size_t& got) {
  for (;;) {
    // pread() leaves the file position alone and may return fewer bytes than asked, so callers
    // loop until `got` is 0.
    const ssize_t n = ::pread(fd, into.data(), into.size(), static_cast<off_t>(offset));
    if (n >= 0) {
      got = static_cast<size_t>(n);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

int PosixFs::write(int fd, ByteView data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // If 4 of 10 bytes were taken, the next round writes the other 6. After an error, the bytes
    // already written stay in the file.
    data = data.subspan(static_cast<size_t>(n));
  }
  return 0;
}

int PosixFs::fsync(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

int PosixFs::fstat(int fd, FileInfo& out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  fill(st, out);
  return 0;
}

int PosixFs::stat(const std::string& path, FileInfo& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  fill(st, out);
  return 0;
}

int PosixFs::rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int PosixFs::list(const std::string& dir, std::vector<std::string>& names) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return errno;
  names.clear();
  for (;;) {
    // readdir() returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) break;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  // Saved before closedir(), which may change errno. On an error `names` can hold part of the
  // folder.
  const int err = errno;
  ::closedir(d);
  return err;
}

int PosixFs::remove(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

int PosixFs::mkdir(const std::string& path, mode_t mode) {
  // An existing folder returns EEXIST here, before the chmod, and so keeps its own mode.
  if (::mkdir(path.c_str(), mode) != 0) return errno;
  // Exactly `mode`, whatever the umask took away.
  return ::chmod(path.c_str(), mode) == 0 ? 0 : errno;
}

int PosixFs::lock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

std::shared_ptr<FileSystem> posix_fs() {
  static const std::shared_ptr<FileSystem> fs = std::make_shared<PosixFs>();
  return fs;
}

}  // namespace qvl::store
