// Block-file reader: arbitrary bytes as a compressed block file and as a
// legacy JSON block file, read through a Store over a scratch folder. Every
// input fails with a message or reads to a file that writes and reads back
// the same; loading never crashes whatever the next file holds.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_target.h"
#include "record_fuzz.h"
#include "store/store.h"
#include "store/zstd.h"

namespace qvl::fuzz::block_file_target {

namespace {

const qvl::store::Store& scratch() {
  static const qvl::store::Store s = [] {
    char tmpl[] = "/tmp/qvl-fuzz-block-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (!dir) std::abort();
    static std::string scratch_dir = dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch_dir, ec);
    });
    auto st = qvl::store::Store::open(dir, 1);
    if (!st.ok()) std::abort();
    return *st;
  }();
  return s;
}

void put(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace
}  // namespace qvl::fuzz::block_file_target

QVL_FUZZ_TARGET(block_file) {
  const store::Store& s = scratch();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The same bytes, raw and compressed, as block 2; a fixed block 3 above.
  std::string packed;
  fuzz::require(store::zstd_compress(bytes, packed).ok());
  for (const std::string_view file : {bytes, std::string_view(packed)}) {
    ::unlink(s.legacy_path(2).c_str());
    put(s.path(2), file);
    auto f = s.read_file(2);
    if (f.ok() && *f) {
      fuzz::require(s.write_file(5, **f).ok());
      auto back = s.read_file(5);
      fuzz::require(back.ok() && *back && **back == **f);
    }
    (void)s.load(2);
    (void)s.load_stripped(2);
  }
  ::unlink(s.path(2).c_str());
  put(s.legacy_path(2), bytes);
  (void)s.load(2);
  return 0;
}
