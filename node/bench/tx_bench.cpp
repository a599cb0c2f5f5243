// Transaction id, witness hash and JSON reading and writing of a signed
// ML-DSA-44 transfer (2,420-byte signature, no key, no sponsor): the work a
// node does per transaction it admits, gossips and stores. Goal: at least
// 100,000 of each per second on one core.
#include <benchmark/benchmark.h>

#include "../tests/support/fixtures.h"
#include "crypto/keypair.h"
#include "json/json.h"
#include "types/tx.h"

namespace {

using namespace qvl;
using namespace qvl::types;

// Each benchmark takes the one shared signed transfer, or its JSON form, before its timed loop, so
// key generation and signing stay out of the measured time. The loops then hash, size, write or
// read that same transaction, with the id and hash loops passing the genesis value it was signed
// under.
const Hash kTxGenesis = [] {
  Hash h;
  h.fill(0x5e);
  return h;
}();

// The static is built on the first call; later calls return copies of it, so all benchmarks in one
// run work on the same key and signature.
Tx signed_transfer() {
  static const Tx tx = [] {
    const KeyPair key = *KeyPair::generate(Alg::MlDsa44);
    Tx t = Tx::make("quorveler-1", key.address(), 42, Transfer{testkit::addr(1, 9), 250000000}, 10,
                    Alg::MlDsa44);
    t.tip = 1000;
    return *Tx::sign(std::move(t), key, kTxGenesis, false);
  }();
  return tx;
}

void BM_TxId(benchmark::State& state) {
  const Tx tx = signed_transfer();
  // DoNotOptimize keeps the otherwise unused result alive, so the compiler can't drop the call
  // being timed.
  for (auto _ : state) benchmark::DoNotOptimize(tx.id(kTxGenesis));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TxId);

void BM_TxWitnessHash(benchmark::State& state) {
  const Tx tx = signed_transfer();
  for (auto _ : state) benchmark::DoNotOptimize(tx.hash(kTxGenesis));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TxWitnessHash);

void BM_TxSize(benchmark::State& state) {
  const Tx tx = signed_transfer();
  for (auto _ : state) benchmark::DoNotOptimize(tx.size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TxSize);

void BM_TxWriteJson(benchmark::State& state) {
  const Tx tx = signed_transfer();
  for (auto _ : state) benchmark::DoNotOptimize(write_tx(tx));
  state.SetItemsProcessed(state.iterations());
  // One more write after the loop gives the text length without adding to the timing; 1,000
  // iterations of a 5,000-byte text would report 5,000,000 bytes.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(write_tx(tx).size()));
}
BENCHMARK(BM_TxWriteJson);

void BM_TxReadJson(benchmark::State& state) {
  const std::string text = write_tx(signed_transfer());
  for (auto _ : state) benchmark::DoNotOptimize(read_tx(text));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_TxReadJson);

void BM_TxReadJsonTracked(benchmark::State& state) {
  const std::string text = write_tx(signed_transfer());
  for (auto _ : state) benchmark::DoNotOptimize(read_tx_tracked(text));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TxReadJsonTracked);

void BM_TxReadBuffered(benchmark::State& state) {
  // Parsing happens once, before the loop, so this times only the step from parsed value to
  // transaction, while BM_TxReadJson starts from text.
  const json::Value v = *json::parse(write_tx(signed_transfer()));
  for (auto _ : state) benchmark::DoNotOptimize(read_tx_buffered(v));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TxReadBuffered);

}  // namespace
