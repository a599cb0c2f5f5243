// The crash test's child: a node-like writer that saves blocks, snapshots
// and double-sign guard points in a loop until it is killed.
//
//   store_crash_child DIR
//
// It takes the data directory's lock, continues after the highest block it
// finds, and prints one line to stdout after each write that returned
// success ("block H", "snapshot H", "guard H"), flushing each line, so that
// the parent knows what was reported saved at the moment of the kill.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "store/sign_guard.h"
#include "store/store.h"
#include "test_chain.h"

using namespace qvl;
using namespace qvl::store;
using namespace qvl::store::testing;

namespace {

constexpr size_t kSigners = 20;
constexpr size_t kSigLen = 3309;

int fail(const std::string& what) {
  std::fprintf(stderr, "crash child: %s\n", what.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: store_crash_child DIR");
  const std::string dir = argv[1];
  auto store = Store::open(dir, 1);
  if (!store.ok()) return fail(store.error().message());
  auto lock = lock_data_dir(dir);
  if (!lock.ok()) return fail(lock.error().message());
  auto guard = SignGuard::open(dir);
  if (!guard.ok()) return fail(guard.error().message());

  uint64_t h = 1;
  while (true) {
    auto b = store->read_file(h);
    if (!b.ok()) return fail(b.error().message());
    if (!*b) break;
    ++h;
  }
  for (;; ++h) {
    if (Status s = store->save(block_at(h, kSigners, kSigLen), commit_for(h, kSigners, kSigLen)); !s.ok()) {
      return fail(s.error().message());
    }
    std::printf("block %llu\n", static_cast<unsigned long long>(h));
    std::fflush(stdout);
    if (h % 3 == 0) {
      Snapshot snap;
      snap.header = block_at(h).header;
      snap.state.chain_id = "quorveler-test";
      snap.state.height = h;
      snap.commit = commit_for(h, kSigners, kSigLen);
      if (Status s = store->save_snapshot(snap); !s.ok()) return fail(s.error().message());
      std::printf("snapshot %llu\n", static_cast<unsigned long long>(h));
      std::fflush(stdout);
    }
    guard->last = SignPoint{h, 0, 2};
    if (Status s = guard->persist(); !s.ok()) return fail(s.error().message());
    std::printf("guard %llu\n", static_cast<unsigned long long>(h));
    std::fflush(stdout);
  }
}
