// Whole-buffer zstd compression for block and history files.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.h"

namespace qvl::store {

// Level of every compressed file written to the data directory. A block is
// mostly hexadecimal text of signatures and keys, which only the entropy
// stage shrinks: level 1 writes such a file four to five times faster than
// level 3 and no larger. The level is not part of the format; files
// written at any level read alike.
inline constexpr int kZstdLevel = 1;

// Compresses `text` as one frame (its size recorded in the frame header)
// into `out`, which is resized and may be a reused buffer.
Status zstd_compress(std::string_view text, std::string& out);

// Decompresses every frame of `data`; a result above `max_bytes` fails
// ("decompressed size exceeds {} bytes"), so a small hostile file cannot
// exhaust memory. Failures carry the decompressor's words and the code
// corrupt.
Result<std::string> zstd_decompress(std::string_view data, size_t max_bytes);

}  // namespace qvl::store
