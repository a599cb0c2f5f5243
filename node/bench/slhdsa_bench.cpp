// SLH-DSA-SHA2-128s: key generation, signing and verification with the
// process's eight-lane SHA-256 kernel, against @noble/post-quantum timed in the same run
// (tools/oracle/slhdsa_bench.mjs under Node, one core).
//
// Counters: "Mcycles" is the time of one operation times the nominal clock
// that Google Benchmark reports, in millions; "x_noble" is how many times
// faster than @noble/post-quantum the operation runs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "crypto/slhdsa.h"
#include "crypto/slhdsa/lanes.h"

namespace {

namespace slh = qvl::crypto::slhdsa;
using qvl::Bytes;
using qvl::ByteView;

// Seconds per operation of the oracle, measured once per run; empty if Node
// or the oracle's packages are missing.
const std::map<std::string, double>& noble_seconds() {
  static const std::map<std::string, double> times = [] {
    std::map<std::string, double> t;
    std::string cmd = std::string("node ") + QVL_SOURCE_DIR + "/tools/oracle/slhdsa_bench.mjs";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return t;
    char buf[512] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    ::pclose(p);
    std::string out(buf, n);
    for (const char* key : {"keygen", "sign", "verify"}) {
      auto at = out.find(std::string("\"") + key + "\":");
      if (at != std::string::npos) t[key] = std::stod(out.substr(at + std::string(key).size() + 3));
    }
    return t;
  }();
  return times;
}

// Times the benchmark loop itself, for the derived counters.
class Timer {
 public:
  Timer() : start_(std::chrono::steady_clock::now()) {}
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

void add_counters(benchmark::State& state, const char* op, double seconds) {
  if (state.iterations() == 0) return;
  const double per_op = seconds / static_cast<double>(state.iterations());
  state.counters["Mcycles"] = per_op * benchmark::CPUInfo::Get().cycles_per_second / 1e6;
  auto& noble = noble_seconds();
  if (auto it = noble.find(op); it != noble.end()) state.counters["x_noble"] = it->second / per_op;
}

const char* const kLaneKernelNames[] = {"scalar", "vector", "avx2", "avx512vl"};

// Keygen and sign run the process's lane kernel (util/cpu.h), named in the
// label; QVL_CPU=avx2 and QVL_CPU=portable give the AVX2 and the portable
// vector rows. The eight-lane compression is timed under every kernel.
bool pick_kernel(benchmark::State& state) {
  state.SetLabel(kLaneKernelNames[static_cast<int>(slh::lane_kernel())]);
  return true;
}

// Arg: scalar, vector, AVX2, AVX-512VL.
void BM_SlhDsaCompressX8(benchmark::State& state) {
  const auto k = static_cast<slh::LaneKernel>(state.range(0));
  if (!slh::can_run(k)) return state.SkipWithError("kernel not available in this process");
  uint32_t st[8][slh::kLanes] = {}, blk[16][slh::kLanes] = {};
  for (auto _ : state) {
    slh::compress_x8(k, st, blk);
    benchmark::DoNotOptimize(st);
  }
  state.SetLabel(kLaneKernelNames[state.range(0)]);
}
BENCHMARK(BM_SlhDsaCompressX8)->DenseRange(0, 3);

const Bytes kSeeds(48, 0x42);
const Bytes kMessage(200, 7);
const Bytes kContext = {'q', 'u', 'o', 'r', 'v', 'e', 'l', 'e', 'r', '-', 'v', '1'};
const Bytes kOptRand(16, 0x99);

slh::Keys keys() {
  ByteView s(kSeeds);
  return *slh::keygen(s.subspan(0, 16), s.subspan(16, 16), s.subspan(32, 16));
}

void BM_SlhDsaKeygen(benchmark::State& state) {
  if (!pick_kernel(state)) return;
  ByteView s(kSeeds);
  Timer t;
  for (auto _ : state)
    benchmark::DoNotOptimize(slh::keygen(s.subspan(0, 16), s.subspan(16, 16), s.subspan(32, 16)));
  add_counters(state, "keygen", t.seconds());
}
BENCHMARK(BM_SlhDsaKeygen)->Unit(benchmark::kMillisecond);

void BM_SlhDsaSign(benchmark::State& state) {
  if (!pick_kernel(state)) return;
  slh::Keys k = keys();
  Timer t;
  for (auto _ : state) benchmark::DoNotOptimize(slh::sign(k.secret_key, kMessage, kContext, kOptRand));
  add_counters(state, "sign", t.seconds());
}
BENCHMARK(BM_SlhDsaSign)->Unit(benchmark::kMillisecond);

// Verification hashes one chain at a time; it does not use the kernels.
void BM_SlhDsaVerify(benchmark::State& state) {
  slh::Keys k = keys();
  Bytes sig = *slh::sign(k.secret_key, kMessage, kContext, kOptRand);
  Timer t;
  for (auto _ : state) benchmark::DoNotOptimize(slh::verify(k.public_key, kMessage, kContext, sig));
  add_counters(state, "verify", t.seconds());
}
BENCHMARK(BM_SlhDsaVerify)->Unit(benchmark::kMicrosecond);

// The oracle's own figures, as rows of the same table.
void BM_NobleSlhDsa(benchmark::State& state, const char* op) {
  auto& noble = noble_seconds();
  auto it = noble.find(op);
  if (it == noble.end()) {
    state.SkipWithError("node or @noble/post-quantum not available");
    return;
  }
  for (auto _ : state) state.SetIterationTime(it->second);
  state.counters["Mcycles"] = it->second * benchmark::CPUInfo::Get().cycles_per_second / 1e6;
}
BENCHMARK_CAPTURE(BM_NobleSlhDsa, keygen, "keygen")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_NobleSlhDsa, sign, "sign")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_NobleSlhDsa, verify, "verify")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
