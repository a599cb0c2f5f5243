// The asset table: a lookup with the decompression of the largest asset
// (the wallet module), as a request of the window or the web server pays it.
#include <benchmark/benchmark.h>

#include "assets/assets.h"
#include "assets/handler.h"

namespace {

constexpr const char* kWasm = "/wallet/pkg/wallet_wasm_bg.wasm";

// The first request of the wallet module: the lookup and its decompression.
void BM_DecompressWasm(benchmark::State& state) {
  if (!qvl::assets::contains(kWasm)) {
    state.SkipWithError("the table has no wallet module (make wasm, then build again)");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(qvl::assets::decompress(kWasm));
  state.counters["stored_bytes"] = static_cast<double>(qvl::assets::stored_size(kWasm));
}
BENCHMARK(BM_DecompressWasm)->Unit(benchmark::kMillisecond);

// Every later request: the lookup of the bytes kept since the first.
void BM_LookupWasm(benchmark::State& state) {
  if (!qvl::assets::contains(kWasm)) {
    state.SkipWithError("the table has no wallet module (make wasm, then build again)");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(qvl::assets::lookup(kWasm));
}
BENCHMARK(BM_LookupWasm)->Unit(benchmark::kMicrosecond);

void BM_AnswerWalletPage(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qvl::assets::answer("/wallet", true));
}
BENCHMARK(BM_AnswerWalletPage)->Unit(benchmark::kMicrosecond);

}  // namespace
