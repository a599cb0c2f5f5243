// The desktop app's own JSON files: settings.json, node.json and
// network/genesis.json.
//
// read_json_file gives the file's one JSON value or nothing; why it failed is
// not kept (a missing file, one that cannot be read, is not UTF-8, is not
// JSON, or has anything but white space after the value).
//
// write_json_atomic writes a value pretty-printed (two-space indent, no
// final line break) with the members of every object, at every depth, in
// ascending byte order of their names; numbers are written as they were
// read (5.0 stays 5.0, integers of any size exactly). The text goes to a
// temporary file beside the target, "<name>.json.tmp" (the target's
// extension replaced by "json.tmp"), which is flushed to the device and then
// renamed over the target, so a power cut leaves the old file or the new,
// never an empty one. The failure texts are the operating system's, without
// the path: they come from creating the parent folders (0777 before the
// umask), writing the temporary file (created 0666 before the umask, or
// truncated), or the rename (which leaves the temporary file behind).
//
// Not synchronised: two writers of one path at once race on its temporary
// file, so callers that can overlap serialise their writes.
#pragma once

#include <optional>
#include <string>

#include "json/value.h"
#include "util/result.h"

namespace qvl::desktop {

// The largest JSON file the app reads: far above any genesis or node.json.
inline constexpr size_t kMaxJsonFileBytes = size_t{64} << 20;

std::optional<json::Value> read_json_file(const std::string& path);

// The text write_json_atomic writes for `value`.
std::string sorted_pretty(const json::Value& value);

// The temporary file of a write to `path`.
std::string temporary_path(const std::string& path);

Status write_json_atomic(const std::string& path, const json::Value& value);

// Creates `dir` and its missing parents, mode 0777 before the umask. The
// failure is the operating system's text.
Status create_dirs(const std::string& dir);

}  // namespace qvl::desktop
