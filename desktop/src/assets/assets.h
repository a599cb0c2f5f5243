// The embedded front end: every page, script, style sheet, icon and the
// wallet module, compiled into the program as a table of Brotli-compressed
// files (table.h) and answered by key.
//
// Keys are paths inside the front end beginning with "/" ("/wallet.html",
// "/wallet/pkg/wallet_wasm_bg.wasm"), compared exactly. The table is
// immutable: every function here is safe from any thread without a lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace qvl::assets {

struct Asset {
  std::string_view bytes;  // as served (decompressed); valid for the whole run
  std::string_view content_type;
};

// Whether the table holds the key.
bool contains(std::string_view key);
// The served bytes and content type of a key, or nothing when it is absent.
// A blob is decompressed at its first request and kept for the rest of the
// run (1.3 MiB for the whole table); concurrent first requests decompress
// it once. A blob that does not decompress to its recorded size is an
// internal fault (the table is built with it).
std::optional<Asset> lookup(std::string_view key);
// A key's bytes decompressed afresh (what a first request costs), or
// nothing when it is absent.
std::optional<std::string> decompress(std::string_view key);
// Every key, in byte order.
std::vector<std::string_view> keys();
// The compressed size of the blob behind a key (0 when absent).
size_t stored_size(std::string_view key);
// Whether two keys share one stored blob.
bool same_blob(std::string_view a, std::string_view b);

// The content type for a key, chosen from its extension: HTML, a script type
// (module scripts are refused under any other), CSS, SVG, PNG, WebAssembly
// (needed for streaming compilation), the web-app manifest, plain text and
// JSON; anything else is "application/octet-stream".
std::string_view content_type(std::string_view key);

}  // namespace qvl::assets
