// The asset table's shape. The table itself (asset_table.cpp) is generated
// at build time by qvl_asset_gen from the served tree desktop/web/ and the
// wallet module's build outputs; nothing here is read from disk at run time.
//
// Everything is immutable static data: any thread may read it at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qvl::assets::table {

// One file's bytes, Brotli-compressed. Identical files share one blob.
struct Blob {
  const unsigned char* data;
  size_t size;      // compressed
  size_t raw_size;  // as served
};

// A key ("/wallet.html") and the blob that holds its bytes.
struct Entry {
  std::string_view key;
  uint32_t blob;
};

// A page's own inline scripts, as hash sources separated by single spaces
// (empty when the page has none).
struct PageHashes {
  std::string_view page;
  std::string_view sources;
};

extern const Blob kBlobs[];
extern const size_t kBlobCount;
// Sorted by key (byte order), each key once.
extern const Entry kEntries[];
extern const size_t kEntryCount;
// The global hash list: one 'sha256-…' source per served script.
extern const std::string_view kScriptHashes[];
extern const size_t kScriptHashCount;
// One entry per served page, sorted by page key.
extern const PageHashes kPageHashes[];
extern const size_t kPageCount;

}  // namespace qvl::assets::table
