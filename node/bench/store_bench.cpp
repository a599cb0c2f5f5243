// The block and snapshot store on disk.
//
//   BM_SaveBlock / BM_LoadBlock: a full block of at least 1,000,000 bytes of
//     transactions (as block_bench.cpp) with a 100-signer ML-DSA-65 commit.
//     Signatures and keys are random bytes, which compress as little as real
//     ones. Each save of height h compacts h-1 against h's last commit, as
//     in the node. Counters: json_bytes (the StoredBlock's JSON: block and
//     full commit), disk_bytes (the compacted file of a height below the
//     top) and disk_ratio = disk_bytes / json_bytes (goal ≤ 0.60), plus
//     top_ratio for the newest, still full, file.
//   BM_SnapshotWrite / BM_SnapshotChunks: a snapshot of 10^6 accounts
//     (tests/state/state_gen.h) written, and served in 1 MiB chunks (MB/s).
//   BM_Replay: 10,000 stored blocks (10-signer commits, no transactions)
//     loaded from disk in height order, commits rebuilt (blocks/s).
//
// Files go to a scratch folder under the system's temporary folder; every
// write is flushed (fsync) as in the node, except while the replay chain is
// laid down. Times and rates are wall-clock (disk flushes included).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "../tests/state/state_gen.h"
#include "../tests/support/fixtures.h"
#include "json/json.h"
#include "store/store.h"
#include "types/block.h"

namespace qvl::store {
namespace {

using types::Block;
using types::Commit;

struct Scratch {
  std::string dir;
  Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvl-store-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Bytes random_bytes(std::mt19937_64& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// The commit of height h by `signers` ML-DSA-65 validators; fixed per height.
Commit commit_of(uint64_t h, size_t signers) {
  std::mt19937_64 rng(h * 7919);
  Commit c;
  c.height = h;
  c.block_hash.fill(static_cast<uint8_t>(h));
  for (size_t i = 0; i < signers; ++i)
    c.sigs.push_back({testkit::repeated_addr(2, i), random_bytes(rng, 3309)});
  return c;
}

Block block_of(uint64_t h, uint64_t tx_bytes, size_t signers) {
  std::mt19937_64 rng(h);
  Block b;
  b.header.chain_id = "quorveler-1";
  b.header.genesis_hash.fill(0x17);
  b.header.height = h;
  b.header.proposer = testkit::repeated_addr(2, 7);
  uint64_t total = 0;
  for (uint64_t n = 0; total < tx_bytes; ++n) {
    types::Tx tx = types::Tx::make("quorveler-1", testkit::repeated_addr(1, n), n,
                                   types::Transfer{testkit::repeated_addr(1, n + 1), 1000}, 10, Alg::MlDsa44);
    if (n % 4 == 0) tx.pubkey = random_bytes(rng, 1312);
    tx.sig = random_bytes(rng, 2420);
    if (n % 8 == 0) {
      tx.sponsor = testkit::repeated_addr(2, n + 2);
      tx.sponsor_sig = random_bytes(rng, 3309);
    }
    total += tx.size();
    b.txs.push_back(std::move(tx));
  }
  if (h > 1) b.last_commit = commit_of(h - 1, signers);
  return b;
}

uint64_t file_size(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The same transactions at every height: building a megabyte block per
// iteration would be measured otherwise.
const Block& big_block() {
  static const Block b = block_of(2, 1'000'000, 100);
  return b;
}

void BM_SaveBlock(benchmark::State& st) {
  Scratch s;
  Store store = *Store::open(s.dir, 500);
  Block b = big_block();
  uint64_t h = 1;
  for (auto _ : st) {
    st.PauseTiming();
    b.header.height = ++h;
    b.last_commit = commit_of(h - 1, 100);
    const Commit c = commit_of(h, 100);
    st.ResumeTiming();
    if (!store.save(b, c).ok()) st.SkipWithError("save failed");
  }
  const uint64_t json = json::to_text(StoredBlock{b, commit_of(h, 100)}).size();
  const uint64_t disk = file_size(store.path(h - 1));
  st.counters["json_bytes"] = static_cast<double>(json);
  st.counters["disk_bytes"] = static_cast<double>(disk);
  st.counters["disk_ratio"] = static_cast<double>(disk) / static_cast<double>(json);
  st.counters["top_ratio"] = static_cast<double>(file_size(store.path(h))) / static_cast<double>(json);
  st.SetBytesProcessed(static_cast<int64_t>(json) * st.iterations());
}

void BM_LoadBlock(benchmark::State& st) {
  Scratch s;
  Store store = *Store::open(s.dir, 500);
  Block b = big_block();
  for (uint64_t h = 2; h <= 3; ++h) {
    b.header.height = h;
    b.last_commit = commit_of(h - 1, 100);
    if (!store.save(b, commit_of(h, 100)).ok()) st.SkipWithError("save failed");
  }
  size_t json = 0;
  for (auto _ : st) {
    auto r = store.load(2);  // compacted: rebuilt from block 3
    if (!r.ok() || !*r) st.SkipWithError("load failed");
    json = (*r)->block.txs.size();
    benchmark::DoNotOptimize(r);
  }
  st.counters["txs"] = static_cast<double>(json);
}

const State& million_accounts() {
  static const State s = [] {
    State x = testgen::make_state(1'000'000);
    (void)x.root();
    return x;
  }();
  return s;
}

void BM_SnapshotWrite(benchmark::State& st) {
  Scratch s;
  Store store = *Store::open(s.dir, 500);
  Snapshot snap;
  snap.state = million_accounts();
  snap.header.height = 500;
  snap.commit = commit_of(500, 100);
  for (auto _ : st) {
    if (!store.save_snapshot(snap).ok()) st.SkipWithError("save failed");
  }
  const uint64_t bytes = file_size(store.snap_path(500));
  st.counters["file_mb"] = static_cast<double>(bytes) / 1e6;
  st.SetBytesProcessed(static_cast<int64_t>(bytes) * st.iterations());
}

void BM_SnapshotChunks(benchmark::State& st) {
  Scratch s;
  Store store = *Store::open(s.dir, 500);
  Snapshot snap;
  snap.state = million_accounts();
  snap.header.height = 500;
  snap.commit = commit_of(500, 100);
  if (!store.save_snapshot(snap).ok()) st.SkipWithError("save failed");
  const uint64_t chunk = 1 << 20;
  uint64_t bytes = 0;
  for (auto _ : st) {
    uint32_t total = 1;
    for (uint32_t i = 0; i < total; ++i) {
      auto c = store.snapshot_chunk(500, i, chunk);
      if (!c.ok() || !*c) {
        st.SkipWithError("chunk failed");
        break;
      }
      total = (*c)->first;
      bytes += (*c)->second.size();
    }
  }
  st.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// Lays the replay chain down without flushing: only reading is measured.
class NoSyncFs final : public FileSystem {
 public:
  PosixFs real;
  int open(const std::string& p, int f, mode_t m, files::UniqueFd& o) override {
    return real.open(p, f, m, o);
  }
  int read(int fd, uint64_t off, std::span<uint8_t> in, size_t& got) override {
    return real.read(fd, off, in, got);
  }
  int write(int fd, ByteView d) override { return real.write(fd, d); }
  int fsync(int) override { return 0; }
  int fstat(int fd, FileInfo& o) override { return real.fstat(fd, o); }
  int stat(const std::string& p, FileInfo& o) override { return real.stat(p, o); }
  int rename(const std::string& a, const std::string& b) override { return real.rename(a, b); }
  int list(const std::string& d, std::vector<std::string>& n) override { return real.list(d, n); }
  int remove(const std::string& p) override { return real.remove(p); }
  int mkdir(const std::string& p, mode_t m) override { return real.mkdir(p, m); }
  int lock(int fd) override { return real.lock(fd); }
};

void BM_Replay(benchmark::State& st) {
  constexpr uint64_t kBlocks = 10'000;
  Scratch s;
  Store writer = *Store::open(s.dir, 500, std::make_shared<NoSyncFs>());
  for (uint64_t h = 1; h <= kBlocks; ++h) {
    if (!writer.save(block_of(h, 0, 10), commit_of(h, 10)).ok()) st.SkipWithError("save failed");
  }
  ::sync();
  Store store = *Store::open(s.dir, 500);
  uint64_t loaded = 0;
  for (auto _ : st) {
    for (uint64_t h = 1; h <= kBlocks; ++h) {
      auto r = store.load(h);
      if (!r.ok() || !*r) {
        st.SkipWithError("load failed");
        break;
      }
      ++loaded;
    }
  }
  st.counters["blocks_per_s"] = benchmark::Counter(static_cast<double>(loaded), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_SaveBlock)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_LoadBlock)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotWrite)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_SnapshotChunks)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Replay)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace qvl::store
