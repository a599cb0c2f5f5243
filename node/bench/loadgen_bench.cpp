// The load generator's own work per transfer and per block: what one of its
// threads spends to make a transfer (build, sign with ML-DSA-44, write the
// JSON body) and to read a final block's answer (parse, read every
// transaction, size it and compute its id). Figures in docs/PERFORMANCE.md.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "crypto/keypair.h"
#include "loadgen/plan.h"
#include "types/tx.h"

namespace {

using namespace qvl;

const Hash kGenesis{9};

types::Tx transfer(const KeyPair& key, uint64_t nonce, bool with_key) {
  types::Tx tx = types::Tx::make("quorveler-localnet", key.address(), nonce,
                                 types::Transfer{key.address(), 1}, 20, key.alg);
  return *types::Tx::sign(std::move(tx), key, kGenesis, with_key);
}

void BM_SignTransfer(benchmark::State& state) {
  const KeyPair key = *KeyPair::generate(Alg(Alg::MlDsa44));
  uint64_t nonce = 0;
  for (auto _ : state) {
    std::string body = types::write_tx(transfer(key, nonce++, false));
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignTransfer)->UseRealTime();

// A full block of plain transfers (about 380 of 2,600 bytes).
void BM_ReadBlockAnswer(benchmark::State& state) {
  const KeyPair key = *KeyPair::generate(Alg(Alg::MlDsa44));
  std::string body = R"({"block":{"header":{"height":5,"timestamp_ms":1},"txs":[)";
  uint64_t bytes = 0;
  size_t n = 0;
  while (bytes < 997'000) {
    const types::Tx tx = transfer(key, n, false);
    body += (n ? "," : "") + types::write_tx(tx);
    bytes += tx.size();
    ++n;
  }
  body += R"(]},"hash":"00"})";
  for (auto _ : state) {
    auto r = loadgen::read_block_answer(body, 5, kGenesis);
    if (!r.ok() || r->ids.size() != n) state.SkipWithError("the block did not read");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["txs"] = static_cast<double>(n);
  state.counters["answer_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_ReadBlockAnswer)->Unit(benchmark::kMillisecond);

}  // namespace
