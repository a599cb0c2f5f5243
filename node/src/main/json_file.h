// write_json: the command line's one way of writing a JSON document to a
// file (genesis files, node configurations, checkpoint lists, signed
// releases).
//
// Creates the missing folders above the file (0777 before the umask), then
// replaces the file atomically: the text goes to a temporary file beside it,
// which is flushed to disk and renamed over the target (util/file.h), so a
// failed write leaves the old file whole, never an empty or partial one. An
// existing file keeps its permission bits; a new one gets 0666 before the
// umask. The bytes written are the text given, unchanged.
#pragma once

#include <string>
#include <string_view>

#include "main/failure.h"

namespace qvl::cli {

Outcome write_json(const std::string& path, std::string_view pretty_text);

}  // namespace qvl::cli
