/*
 * Finds embedded files in a sorted, compressed table. A key is binary-searched to an entry, and
 * the entry names its blob by index; lookup then reads the blob from a cache filled at first use,
 * while decompress unpacks it anew for the caller. Since the cache is indexed by blob, keys that
 * share a blob share one unpacked copy. Nothing is ever evicted, which is what lets lookup hand
 * out views.
 */
#include "assets/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "assets/table.h"
#include "util/fault.h"

namespace qvl::assets {

namespace {

const table::Entry* find(std::string_view key) {
  const table::Entry* first = table::kEntries;
  const table::Entry* last = table::kEntries + table::kEntryCount;
  const table::Entry* e =
      std::lower_bound(first, last, key, [](const table::Entry& x, std::string_view k) { return x.key < k; });
  // For a missing key the search stops at its successor or at the end, so both are ruled out here.
  return e != last && e->key == key ? e : nullptr;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string unpack(const table::Blob& b) {
  std::string out(b.raw_size, '\0');
  size_t size = b.raw_size;
  const BrotliDecoderResult r =
      BrotliDecoderDecompress(b.size, b.data, &size, reinterpret_cast<uint8_t*>(out.data()));
  // The size goes in as the buffer's capacity and comes back as the bytes written, so a blob that
  // unpacks to less than its record is caught even when the decoder reports success.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || size != b.raw_size)
    throw InternalFault("an embedded asset does not decompress to its recorded size");
  return out;
}

// The decompressed blobs, each made once at its first request.
struct Unpacked {
  std::once_flag once;
  std::string bytes;
};

Unpacked& unpacked(uint32_t blob) {
  static const std::unique_ptr<Unpacked[]> all(new Unpacked[table::kBlobCount]);
  Unpacked& u = all[blob];
  // If unpack throws, the flag stays unset and the next request tries again instead of being given
  // an empty string.
  std::call_once(u.once, [&] { u.bytes = unpack(table::kBlobs[blob]); });
  return u;
}

}  // namespace

bool contains(std::string_view key) { return find(key) != nullptr; }

std::optional<Asset> lookup(std::string_view key) {
  const table::Entry* e = find(key);
  if (!e) return std::nullopt;
  return Asset{unpacked(e->blob).bytes, content_type(key)};
}

std::optional<std::string> decompress(std::string_view key) {
  const table::Entry* e = find(key);
  if (!e) return std::nullopt;
  return unpack(table::kBlobs[e->blob]);
}

std::vector<std::string_view> keys() {
  std::vector<std::string_view> out;
  out.reserve(table::kEntryCount);
  for (size_t i = 0; i < table::kEntryCount; ++i) out.push_back(table::kEntries[i].key);
  return out;
}

size_t stored_size(std::string_view key) {
  const table::Entry* e = find(key);
  return e ? table::kBlobs[e->blob].size : 0;
}

bool same_blob(std::string_view a, std::string_view b) {
  const table::Entry* x = find(a);
  const table::Entry* y = find(b);
  return x && y && x->blob == y->blob;
}

std::string_view content_type(std::string_view key) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".json", "application/json"},
  };
  // The match is case-sensitive and includes the dot, so "/a.HTML" falls through to the default.
  for (const Type& t : kTypes)
    if (ends_with(key, t.ext)) return t.type;
  return "application/octet-stream";
}

}  // namespace qvl::assets
