/*
 * Turns a FileSystem's errno results into Error values and builds whole-file reads, folder
 * creation and file replacement on top of it. Both write paths go through replace(), which fills
 * and flushes a sibling temporary file before renaming it over the target, and then flush the
 * folder found by parent_of(). They differ in what a failed folder flush means: write_atomic
 * ignores it, write_durable reports it.
 */
#include "store/io.h"

#include <fcntl.h>

#include <cerrno>

namespace qvl::store {

Error os_failure(int err) {
  return Error(files::os_error(err), err == ENOENT ? ErrorCode::not_found : ErrorCode::io);
}

// Only a dot after the first character of the last component counts: for "data.d/LOCK" the dot is
// at 4 and the name starts at 7, so the result is "data.d/LOCK.tmp".
std::string temp_path(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  // A leading dot starts a hidden name, not an extension.
  if (dot == std::string::npos || dot <= name_at) return path + ".tmp";
  return path.substr(0, dot) + ".tmp";
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

Status make_dirs(FileSystem& fs, const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  // Each prefix ending before a '/', then the whole path.
  for (size_t at = 1;; ++at) {
    // Starting at 1 steps over a leading '/'. "/a/b" yields "/a" and then, when find returns npos,
    // the whole "/a/b", so parents come before children.
    at = dir.find('/', at);
    const std::string prefix = dir.substr(0, at);
    if (!prefix.empty() && prefix != "/") {
      const int err = fs.mkdir(prefix, mode);
      auto failed = [&](int e) {
        return os_failure(e).with_context(fmt::format("cannot create the folder {}", prefix));
      };
      // mkdir reports EEXIST for a plain file too, so stat decides whether the existing entry can
      // serve as a folder.
      if (err == EEXIST) {
        FileInfo info;
        const int serr = fs.stat(prefix, info);
        if (serr != 0) return failed(serr);
        if (!info.directory) return failed(ENOTDIR);
      } else if (err != 0) {
        return failed(err);
      }
    }
    if (at == std::string::npos) break;
  }
  return {};
}

bool can_query(FileSystem& fs, const std::string& path) {
  FileInfo info;
  return fs.stat(path, info) == 0;
}

Result<std::string> read_whole(FileSystem& fs, const std::string& path, size_t max_bytes) {
  files::UniqueFd fd;
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, so the type checks below
  // get to reject it.
  if (int err = fs.open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, fd)) return os_failure(err);
  FileInfo info;
  if (int err = fs.fstat(fd.get(), info)) return os_failure(err);
  if (info.directory) return os_failure(EISDIR);
  if (!info.regular) return Error(std::string(files::kNotRegularFile), ErrorCode::io);
  if (info.size > max_bytes) return os_failure(EFBIG);
  std::string out;
  // The spare byte leaves room for the read that finds end of file: a 10-byte file gets an 11-byte
  // buffer and needs no growth.
  out.resize(static_cast<size_t>(info.size) + 1);
  size_t have = 0;
  for (;;) {
    // A full buffer means the file grew after fstat. Growing here also keeps the span non-empty,
    // so a read of 0 bytes means end of file.
    if (have == out.size()) {
      if (out.size() > max_bytes) return os_failure(EFBIG);
      out.resize(out.size() * 2);
    }
    size_t got = 0;
    const int err =
        fs.read(fd.get(), have,
                std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()) + have, out.size() - have), got);
    if (err != 0) return os_failure(err);
    if (got == 0) break;
    have += got;
  }
  // Doubling can pass the limit: with a maximum of 100, a 61-byte buffer becomes 122 and may take
  // in more than 100 bytes.
  if (have > max_bytes) return os_failure(EFBIG);
  out.resize(have);
  return out;
}

namespace {

// Steps shared by both writes: the temporary file written, flushed, closed
// and renamed over `path`. `durable` adds the "fsync" context.
Status replace(FileSystem& fs, const std::string& path, std::span<const ByteView> parts, bool durable) {
  const std::string tmp = temp_path(path);
  files::UniqueFd fd;
  if (int err = fs.open(tmp, O_WRONLY | O_CREAT | O_TRUNC, kFileMode, fd)) return os_failure(err);
  for (ByteView bytes : parts) {
    if (bytes.empty() && parts.size() > 1) continue;  // a lone empty write stays one write, as it was
    if (int err = fs.write(fd.get(), bytes)) return os_failure(err);
  }
  // The flush must precede the rename, or a power cut could leave the target's name on incomplete
  // data.
  if (int err = fs.fsync(fd.get())) {
    Error e = os_failure(err);
    return durable ? e.with_context("fsync") : e;
  }
  // A close error is caught while the target still has its old content.
  if (Status s = fd.close(); !s.ok()) return s;
  if (int err = fs.rename(tmp, path)) return os_failure(err);
  return {};
}

// The folder that holds `path`, or "" when the path names none.
std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  // For "/x" the substring would be empty, which the callers take as no folder at all.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Status write_atomic(FileSystem& fs, const std::string& path, ByteView bytes) {
  QVL_TRY(replace(fs, path, std::span<const ByteView>(&bytes, 1), false));
  const std::string dir = parent_of(path);
  if (dir.empty()) return {};
  // Best effort: a folder flush that fails never stops the write.
  files::UniqueFd fd;
  if (fs.open(dir, O_RDONLY | O_DIRECTORY, 0, fd) == 0) (void)fs.fsync(fd.get());
  return {};
}

Status write_durable(FileSystem& fs, const std::string& path, ByteView bytes) {
  return write_durable(fs, path, std::span<const ByteView>(&bytes, 1));
}

Status write_durable(FileSystem& fs, const std::string& path, std::span<const ByteView> parts) {
  QVL_TRY(replace(fs, path, parts, true));
  const std::string dir = parent_of(path);
  // A bare file name ends here with an error although the rename has already happened.
  if (dir.empty()) return Error("no parent directory");
  files::UniqueFd fd;
  if (int err = fs.open(dir, O_RDONLY | O_DIRECTORY, 0, fd)) return os_failure(err);
  if (int err = fs.fsync(fd.get())) return os_failure(err).with_context("directory fsync");
  return fd.close();
}

Status write_atomic(const std::string& path, ByteView bytes) {
  return write_atomic(*posix_fs(), path, bytes);
}
Status write_durable(const std::string& path, ByteView bytes) {
  return write_durable(*posix_fs(), path, bytes);
}

}  // namespace qvl::store
