// Whole-file reads and the two atomic writes of the data directory, over a
// FileSystem.
//
// write_atomic replaces a file so that a reader sees the old content or the
// whole new content: the bytes go to a temporary file beside the target
// (the target's name with its extension replaced by "tmp":
// blocks/000000000042.zst is written through blocks/000000000042.tmp),
// which is flushed, closed and renamed over the target; the folder is then
// flushed on a best-effort basis. write_durable does the same and fails
// unless the folder flush succeeds too, so that on success the new content
// survives a power cut. A failure before the rename leaves the target as it
// was (the temporary file may stay behind; the next write of the same
// target truncates it, and no reader opens a ".tmp" name). A failure of
// write_durable after the rename leaves the new content in place; the
// caller treats it as not written.
//
// Failure messages are the operating system's words, with the contexts
// "fsync" and "directory fsync" on write_durable's flushes; the store's
// operations put the file and what it is in front (store.h). make_dirs
// names the folder it could not create.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string>

#include "store/fs.h"
#include "util/bytes.h"
#include "util/result.h"

namespace qvl::store {

// The error of an errno value, in the operating system's words: code
// not_found for ENOENT, io for the rest.
Error os_failure(int err);

// `path` with its extension replaced by "tmp" (".tmp" added when the name
// has none).
std::string temp_path(const std::string& path);

// Joins a folder and a name with one '/'.
std::string join(const std::string& dir, const std::string& name);

// Creates `dir` and its missing parents, each new folder with exactly the
// permission bits `mode`; existing folders are fine and left as they are.
// Fails with "cannot create the folder {folder}: {why}".
Status make_dirs(FileSystem& fs, const std::string& dir, mode_t mode);

// Whether asking for the file's metadata succeeds (any failure: absent).
bool can_query(FileSystem& fs, const std::string& path);

// The whole regular file, at most `max_bytes` ("File too large" beyond).
Result<std::string> read_whole(FileSystem& fs, const std::string& path, size_t max_bytes);

// Permission bits of the files the store creates: every file is 0600 and
// every folder 0700 whatever the umask, so that no other local user can
// read or rewrite the data directory (the double-sign guard above all).
inline constexpr mode_t kFileMode = 0600;
inline constexpr mode_t kDirMode = 0700;

Status write_atomic(FileSystem& fs, const std::string& path, ByteView bytes);
Status write_durable(FileSystem& fs, const std::string& path, ByteView bytes);
// write_durable of the concatenation of `parts`, written one after the
// other without being joined in memory first.
Status write_durable(FileSystem& fs, const std::string& path, std::span<const ByteView> parts);

// The same through the real file system.
Status write_atomic(const std::string& path, ByteView bytes);
Status write_durable(const std::string& path, ByteView bytes);

}  // namespace qvl::store
