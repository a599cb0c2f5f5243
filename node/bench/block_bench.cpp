// Block body checks, commit hashes and the block's JSON forms.
//
// The block carries at least 1,000,000 bytes of transactions (by Tx::size):
// ML-DSA-44 transfers with their 2,420-byte signatures, every fourth one
// carrying its 1,312-byte public key and every eighth one sponsored by an
// ML-DSA-65 account, with a 100-validator last commit. The commit is 100
// ML-DSA-65 precommit signatures of 3,309 bytes. Signatures and keys are
// pattern bytes: nothing here verifies one.
#include <benchmark/benchmark.h>

#include "../tests/support/blocks.h"
#include "../tests/support/fixtures.h"
#include "json/json.h"
#include "types/block.h"

namespace {

using namespace qvl;
using namespace qvl::types;

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  return b;
}

Commit commit_of(size_t n) {
  Commit c;
  c.height = 99;
  c.round = 0;
  c.block_hash.fill(0x42);
  for (size_t i = 0; i < n; ++i)
    c.sigs.push_back({testkit::repeated_addr(2, i), pattern(3309, static_cast<uint8_t>(i))});
  return c;
}

Block block_of(uint64_t tx_bytes) {
  Block b;
  b.header.chain_id = "quorveler-1";
  b.header.genesis_hash.fill(0x17);
  b.header.height = 100;
  b.header.proposer = testkit::repeated_addr(2, 7);
  uint64_t total = 0;
  for (uint64_t n = 0; total < tx_bytes; ++n) {
    Tx tx = Tx::make("quorveler-1", testkit::repeated_addr(1, n), n,
                     Transfer{testkit::repeated_addr(1, n + 1), 1000}, 10, Alg::MlDsa44);
    if (n % 4 == 0) tx.pubkey = pattern(1312, static_cast<uint8_t>(n));
    tx.sig = pattern(2420, static_cast<uint8_t>(n + 1));
    if (n % 8 == 0) {
      tx.sponsor = testkit::repeated_addr(2, n + 2);
      tx.sponsor_sig = pattern(3309, static_cast<uint8_t>(n + 2));
    }
    total += tx.size();
    b.txs.push_back(std::move(tx));
  }
  b.last_commit = commit_of(100);
  testkit::seal(b);
  return b;
}

const Block& megabyte_block() {
  static const Block b = block_of(1'000'000);
  return b;
}

uint64_t tx_bytes(const Block& b) {
  uint64_t n = 0;
  for (const Tx& tx : b.txs) n += tx.size();
  return n;
}

void BM_CheckRoots(benchmark::State& state) {
  const Block& b = megabyte_block();
  for (auto _ : state) {
    Status s = b.check_roots();
    if (!s.ok()) state.SkipWithError("roots do not match");
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tx_bytes(b)));
  state.counters["txs"] = static_cast<double>(b.txs.size());
}
BENCHMARK(BM_CheckRoots)->Unit(benchmark::kMillisecond);

void BM_CommitHash100MlDsa65(benchmark::State& state) {
  const Commit c = commit_of(100);
  for (auto _ : state) benchmark::DoNotOptimize(c.hash());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 100 * 3309));
}
BENCHMARK(BM_CommitHash100MlDsa65)->Unit(benchmark::kMicrosecond);

void BM_BlockWriteJson(benchmark::State& state) {
  const Block& b = megabyte_block();
  size_t size = 0;
  for (auto _ : state) {
    std::string text = json::to_text(b);
    size = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["json_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_BlockWriteJson)->Unit(benchmark::kMillisecond);

// The same into one buffer kept across writes: the writer without the cost
// of growing a fresh multi-megabyte string (page faults dominate that).
void BM_BlockWriteJsonReused(benchmark::State& state) {
  const Block& b = megabyte_block();
  std::string text;
  for (auto _ : state) {
    text.clear();
    json::append_text(text, b);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BlockWriteJsonReused)->Unit(benchmark::kMillisecond);

void BM_BlockReadJson(benchmark::State& state) {
  const std::string text = json::to_text(megabyte_block());
  for (auto _ : state) {
    auto r = json::from_text<Block>(text);
    if (!r.ok()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BlockReadJson)->Unit(benchmark::kMillisecond);

void BM_Strip(benchmark::State& state) {
  const Block& b = megabyte_block();
  for (auto _ : state) benchmark::DoNotOptimize(b.strip());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tx_bytes(b)));
}
BENCHMARK(BM_Strip)->Unit(benchmark::kMillisecond);

}  // namespace
