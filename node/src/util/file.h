// The file layer: owned descriptors, bounded reads, durable create, atomic
// replace. Every module that touches a file goes through here, so that the
// POSIX edge (EINTR, short writes, fsync of the folder, descriptors closed on
// every path) is written once.
//
// Failure texts are reasons without the path, so that each caller names the
// file in its own words ("cannot read key file {path}: {reason}"):
//   - the operating system's text for the error ("No such file or
//     directory", "Is a directory", "Permission denied");
//   - "File too large" for a file beyond a read's bound;
//   - "it is not a regular file" for a FIFO, a device or a socket, which is
//     refused before any read (a FIFO with no writer would block for ever,
//     a device may never end);
//   - "File exists" when create_file finds the path taken (code exists).
// Codes (util/result.h): not_found for a missing file, exists for a taken
// name, io for other refusals and failures of the operating system, invalid
// for a file that is too large or not a regular file.
//
// Thread-safety: the functions are safe to call concurrently on different
// paths; concurrent writers of one path race as the file system lets them
// (create_file still never overwrites).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "util/bytes.h"
#include "util/result.h"

namespace qvl::files {

// A file descriptor that is closed when its owner goes, on every path.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports the close's failure, which after writing can be
  // the first sign of lost data. Idempotent.
  Status close();

 private:
  int fd_ = -1;
};

// The operating system's text for an errno value ("No such file or
// directory").
std::string os_error(int err);
// That text as an Error with its code: not_found for ENOENT, exists for
// EEXIST, io for every other error.
Error os_failure(int err);

// Writes all of `data` to the descriptor, retrying short and interrupted
// writes.
Status write_all(int fd, ByteView data);

// The reason text for a path that names something other than a regular file.
inline constexpr std::string_view kNotRegularFile = "it is not a regular file";

// The whole regular file at `path`, at most `max_bytes` long ("File too large"
// beyond, also when the file grows while it is read). Anything that is not a
// regular file is refused without reading; a folder gives "Is a directory".
// Instantiated for std::string, Bytes, SecretBytes and SecretChars
// (util/secret.h); the last two keep every intermediate copy wiped.
template <typename Buffer>
Result<Buffer> read_file(const std::string& path, size_t max_bytes);

// Creates the file `path` holding `data` with exactly the permission bits
// `mode`, durably, and never over anything already at `path` (a file, a
// folder, a symbolic link even if dangling): "File exists".
//
// The data goes to a temporary file beside `path` (same folder, name starting
// ".<name>.tmp-"), which is flushed to the device and then linked to `path`
// with link(2), which refuses an existing name; the folder is flushed last.
// On any failure nothing is left behind: neither the temporary file nor a
// partial file at `path`. Needs a file system with hard links.
Status create_file(const std::string& path, ByteView data, mode_t mode);

// Whether a failure of create_file is the path being taken (code exists).
bool already_exists(const Error& e);

// Replaces (or creates) the file `path` with `data` atomically: a reader sees
// the old contents or the new, never a mix. A temporary file beside it is
// written with permission bits `mode`, flushed, renamed over `path`, and the
// folder flushed. On failure `path` is untouched and the temporary removed.
Status replace_file(const std::string& path, ByteView data, mode_t mode);

}  // namespace qvl::files
