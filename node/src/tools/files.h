// The set-up tools' files: plain reads, and JSON documents written in place.
//
// The tools write their JSON files (genesis files, node.json, airdrop lists)
// whole or not at all: missing parent folders are created (mode 0777 before
// the process's mask), and the pretty text (two-space indent, the record
// writer's member order and omissions, no final line feed) replaces the file
// atomically through a flushed temporary file beside it (files::replace_file),
// so a failed or interrupted write leaves the old file as it was rather than
// a truncated one. A new file gets 0666 before the mask, a replaced one keeps
// its permission bits. Key files are not written here: they are created new
// by save_key_file (types/key_file.h).
//
// Failure texts are the operating system's reasons without the path, as
// the callers' messages are defined that way.
#pragma once

#include <string>
#include <string_view>

#include "json/json.h"
#include "util/bytes.h"
#include "util/result.h"

namespace qvl::tools {

// The most a tool reads of one input file: far above any rules file,
// operator list, airdrop list, genesis or signed release.
inline constexpr size_t kMaxInputFileBytes = size_t{64} << 20;

// The whole file, or the operating system's reason.
Result<std::string> read_text(const std::string& path);

// Creates the parent folder of `path` with its missing parents; a bare file
// name needs nothing.
Status make_parent_dirs(const std::string& path);

// Creates missing parents, then replaces the file at `path` with `data`.
Status write_plain(const std::string& path, std::string_view data);

// write_plain of the record's pretty JSON text.
template <typename T>
Status write_json(const std::string& path, const T& record) {
  return write_plain(path, json::to_pretty(record));
}

}  // namespace qvl::tools
