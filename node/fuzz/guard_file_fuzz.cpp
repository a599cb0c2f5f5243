// Double-sign guard files: arbitrary bytes as sign_state.json and as
// lock_state.json. Opening fails with a message or restores exactly what
// the file says, and what persists reads back the same.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_target.h"
#include "record_fuzz.h"
#include "store/sign_guard.h"
#include "store/store.h"

QVL_FUZZ_TARGET(guard_file) {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/qvl-fuzz-guard-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    if (!d) std::abort();
    static std::string scratch_dir = d;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch_dir, ec);
    });
    return std::string(d);
  }();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const char* name : {"sign_state.json", "lock_state.json"}) {
    ::unlink((dir + "/sign_state.json").c_str());
    ::unlink((dir + "/lock_state.json").c_str());
    std::ofstream(dir + "/" + name, std::ios::binary | std::ios::trunc) << bytes;
    auto g = store::SignGuard::open(dir);
    if (!g.ok()) {
      fuzz::require(!g.error().message().empty());
      continue;
    }
    fuzz::require(g->persist().ok());
    if (g->lock) fuzz::require(g->record_lock(*g->lock).ok());
    auto again = store::SignGuard::open(dir);
    fuzz::require(again.ok() && again->last == g->last && again->last_vote == g->last_vote &&
                  again->lock == g->lock);
  }
  return 0;
}
