// Snapshot reading and chunk serving: arbitrary bytes as a snapshot file.
// Reading fails with a message or gives a snapshot; the chunks of any file,
// for any chunk size, concatenate to exactly its bytes.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_target.h"
#include "record_fuzz.h"
#include "store/store.h"

QVL_FUZZ_TARGET(snapshot_file) {
  static const store::Store s = [] {
    char tmpl[] = "/tmp/qvl-fuzz-snap-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (!dir) std::abort();
    static std::string scratch_dir = dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch_dir, ec);
    });
    auto st = store::Store::open(dir, 1);
    if (!st.ok()) std::abort();
    return *st;
  }();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::ofstream(s.snap_path(7), std::ios::binary | std::ios::trunc) << bytes;
  (void)s.load_snapshot(7);
  (void)s.latest_snapshot();
  const uint64_t chunk = 1 + (size == 0 ? 0 : data[0] % 64);
  std::string joined;
  uint32_t total = 1;
  for (uint32_t i = 0; i < total; ++i) {
    auto c = s.snapshot_chunk(7, i, chunk);
    fuzz::require(c.ok() && *c);
    total = (*c)->first;
    joined += (*c)->second;
  }
  fuzz::require(joined == bytes);
  auto past = s.snapshot_chunk(7, total, chunk);
  fuzz::require(past.ok() && !*past);
  return 0;
}
