// The asset table: a lookup with the decompression of the largest asset
// (the wallet module), as a request of the window or the web server pays it.
#include <benchmark/benchmark.h>

#include "assets/assets.h"
#include "assets/handler.h"

namespace {

void BM_LookupWasm(benchmark::State& state) {
  const char* key = "/wallet/pkg/wallet_wasm_bg.wasm";
  if (!qvl::assets::contains(key)) {
    state.SkipWithError("the table has no wallet module (make wasm, then build again)");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(qvl::assets::lookup(key));
  state.counters["stored_bytes"] = static_cast<double>(qvl::assets::stored_size(key));
}
BENCHMARK(BM_LookupWasm)->Unit(benchmark::kMillisecond);

void BM_AnswerWalletPage(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qvl::assets::answer("/wallet", true));
}
BENCHMARK(BM_AnswerWalletPage)->Unit(benchmark::kMicrosecond);

}  // namespace
