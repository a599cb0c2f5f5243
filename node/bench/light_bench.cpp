// light::verify natively, on the inputs whose WebAssembly figures
// tools/oracle/wallet_bench.mjs measures: a header signed by 50 ML-DSA-65
// validators as the next block, and a skip of 49 blocks to a set of which a
// third is new (each signature that both sets hold is verified once).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "light/light.h"
#include "support/light_chain.h"

namespace qvl::lightbench {
namespace {

namespace tl = testkit::light;

struct Inputs {
  light::Trusted trusted;
  types::BlockHeader next, skip;
  types::Commit next_commit, skip_commit;
  tl::Set v, w;
};

const Inputs& inputs() {
  static const Inputs in = [] {
    Inputs x;
    std::vector<KeyPair> ks;
    for (uint32_t n = 100; n < 166; ++n) ks.push_back(tl::validator_key(n, Alg::MlDsa65));
    std::vector<const KeyPair*> vs, ws;
    for (size_t i = 0; i < 50; ++i) {
      x.v.push_back(tl::entry(ks[i], 1000));
      vs.push_back(&ks[i]);
    }
    for (size_t i = 16; i < 66; ++i) {
      x.w.push_back(tl::entry(ks[i], 1000));
      ws.push_back(&ks[i]);
    }
    const Hash genesis{};
    const uint64_t t0 = 1'750'000'000'000;
    const types::BlockHeader h0 = tl::header("bench", genesis, 1000, Hash{}, t0, x.v, x.v);
    x.trusted = light::Trusted{"bench", genesis, 1000, h0.hash(), t0, x.v};
    x.next = tl::header("bench", genesis, 1001, h0.hash(), t0 + 1000, x.v, x.v);
    x.next_commit = tl::commit(x.next, vs);
    x.skip = tl::header("bench", genesis, 1049, Hash{}, t0 + 49'000, x.w, x.w);
    x.skip_commit = tl::commit(x.skip, ws);
    return x;
  }();
  return in;
}

void BM_LightVerifyNextBlock50MlDsa65(benchmark::State& state) {
  const Inputs& in = inputs();
  for (auto _ : state) {
    auto r = light::verify(in.trusted, in.next, in.next_commit, in.v, in.v, in.trusted.time_ms + 60'000,
                           1'000'000'000);
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LightVerifyNextBlock50MlDsa65)->Unit(benchmark::kMillisecond);

void BM_LightVerifySkipToAnotherSet(benchmark::State& state) {
  const Inputs& in = inputs();
  for (auto _ : state) {
    auto r = light::verify(in.trusted, in.skip, in.skip_commit, in.w, in.w, in.trusted.time_ms + 60'000,
                           1'000'000'000);
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LightVerifySkipToAnotherSet)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qvl::lightbench
