// ML-DSA-44/65 key generation, signing and verification, with
// @noble/post-quantum timed in the same run (tools/oracle/mldsa_bench.mjs,
// run once under Node) for the ratio.
//
// Signing is the mean over distinct messages: the rejection loop makes the
// time of one signature vary several-fold. Counters per benchmark:
//   cycles        mean time x the nominal clock of /proc/cpuinfo;
//   cpu_cycles    the same from the thread's CPU time (the steadier figure
//                 when other work shares the core);
//   noble_us      noble's mean time for the same operation;
//   vs_noble      how many times faster than noble (noble_us / ours).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/mldsa.h"
#include "crypto/mldsa/kernels.h"
#include "crypto/mldsa/poly.h"
#include "util/cpu.h"

namespace {

namespace mldsa = qvl::crypto::mldsa;
using mldsa::ParamSet;
using qvl::Bytes;

const Bytes kCtx{'q', 'u', 'o', 'r', 'v', 'e', 'l', 'e', 'r', '-', 'v', '1'};
constexpr int kMessages = 1024;

double nominal_mhz() {
  std::ifstream f("/proc/cpuinfo");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("cpu MHz", 0) == 0) return std::stod(line.substr(line.find(':') + 1));
  return 0;
}

// noble's microseconds per call, keyed "44.sign" etc.; empty if Node or the
// oracle package is missing.
const std::map<std::string, double>& noble() {
  static const std::map<std::string, double> times = [] {
    std::map<std::string, double> t;
    const std::string cmd =
        std::string("node ") + QVL_SOURCE_DIR + "/tools/oracle/mldsa_bench.mjs 200 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return t;
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    // {"44":{"keygen_us":1.0,"sign_us":2.0,"verify_us":3.0},"65":{...}}
    for (const char* set : {"44", "65"}) {
      const size_t at = out.find(std::string("\"") + set + "\"");
      if (at == std::string::npos) continue;
      for (const char* op : {"keygen", "sign", "verify"}) {
        const size_t k = out.find(std::string("\"") + op + "_us\":", at);
        if (k != std::string::npos)
          t[std::string(set) + "." + op] = std::stod(out.substr(out.find(':', k) + 1));
      }
    }
    return t;
  }();
  return times;
}

Bytes message(int i) {
  const std::string s = "message " + std::to_string(i);
  return Bytes(s.begin(), s.end());
}

mldsa::Seed seed(int i) {
  mldsa::Seed s;
  for (size_t j = 0; j < s.size(); ++j) s[j] = static_cast<uint8_t>(i ^ j);
  return s;
}

// CPU time of the calling thread: on a loaded machine the time the thread
// really ran, without the waits for the core.
double thread_cpu_us() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Runs the timed loop and adds the counters (without noble's for op null).
template <class F>
void measure(benchmark::State& state, ParamSet set, const char* op, F body) {
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = thread_cpu_us();
  int64_t i = 0;
  for (auto _ : state) body(static_cast<int>(i++ % kMessages));
  const double n = static_cast<double>(state.iterations());
  const double us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / n;
  state.counters["cycles"] = us * nominal_mhz();
  state.counters["cpu_cycles"] = (thread_cpu_us() - cpu_start) / n * nominal_mhz();
  if (op == nullptr) return;
  const auto it = noble().find(std::string(set == ParamSet::MlDsa44 ? "44." : "65.") + op);
  if (it != noble().end()) {
    state.counters["noble_us"] = it->second;
    state.counters["vs_noble"] = it->second / us;
  }
}

// Five repetitions of everything, reported with their minimum besides mean
// and median: on a shared machine the least disturbed repetition is the
// best estimate of the cost.
double min_of(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// The kernels alone: the hot loops that the vector code speeds up.
template <void (*F)(mldsa::detail::Poly&)>
void BM_Transform(benchmark::State& state) {
  mldsa::detail::Poly p;
  for (int i = 0; i < mldsa::detail::kN; ++i) p.c[i] = (i * 7919) % 8380417 - 4190208;
  measure(state, ParamSet::MlDsa44, nullptr, [&](int) {
    mldsa::detail::Poly q = p;
    F(q);
    benchmark::DoNotOptimize(q);
  });
}
BENCHMARK(BM_Transform<mldsa::detail::ntt_portable>)
    ->Name("BM_Ntt/portable")
    ->Repetitions(5)
    ->ComputeStatistics("min", min_of);
BENCHMARK(BM_Transform<mldsa::detail::invntt_portable>)
    ->Name("BM_InvNtt/portable")
    ->Repetitions(5)
    ->ComputeStatistics("min", min_of);
#if QVL_MLDSA_AVX2
void BM_TransformVector(benchmark::State& state, qvl::cpu::Kernel level, void (*f)(mldsa::detail::Poly&)) {
  if (!qvl::cpu::can_run(level)) return state.SkipWithError("not available in this process");
  mldsa::detail::Poly p;
  for (int i = 0; i < mldsa::detail::kN; ++i) p.c[i] = (i * 7919) % 8380417 - 4190208;
  measure(state, ParamSet::MlDsa44, nullptr, [&](int) {
    mldsa::detail::Poly q = p;
    f(q);
    benchmark::DoNotOptimize(q);
  });
}
BENCHMARK_CAPTURE(BM_TransformVector, ntt, qvl::cpu::Kernel::kAvx2, mldsa::detail::ntt_avx2)
    ->Name("BM_Ntt/avx2")
    ->Repetitions(5)
    ->ComputeStatistics("min", min_of);
BENCHMARK_CAPTURE(BM_TransformVector, invntt, qvl::cpu::Kernel::kAvx2, mldsa::detail::invntt_avx2)
    ->Name("BM_InvNtt/avx2")
    ->Repetitions(5)
    ->ComputeStatistics("min", min_of);
BENCHMARK_CAPTURE(BM_TransformVector, ntt512, qvl::cpu::Kernel::kAvx512, mldsa::detail::ntt_avx512)
    ->Name("BM_Ntt/avx512")
    ->Repetitions(5)
    ->ComputeStatistics("min", min_of);
BENCHMARK_CAPTURE(BM_TransformVector, invntt512, qvl::cpu::Kernel::kAvx512, mldsa::detail::invntt_avx512)
    ->Name("BM_InvNtt/avx512")
    ->Repetitions(5)
    ->ComputeStatistics("min", min_of);
#endif

// Each benchmark runs the process's kernels (util/cpu.h), named in its
// label: the vector ones where the processor has AVX2, with the four-way
// Keccak on AVX-512VL where it has that too. The other rows come from runs
// held back by the environment: QVL_CPU=avx2 (the AVX2 Keccak, the
// reference's permutation) and QVL_CPU=portable (the code the WebAssembly
// build runs).
struct Setup {
  ParamSet set;
};

bool select(benchmark::State& state, const Setup&) {
  state.SetLabel(qvl::cpu::kernel_name(qvl::cpu::kernel()));
  return true;
}

void BM_Keygen(benchmark::State& state, Setup s) {
  if (!select(state, s)) return;
  measure(state, s.set, "keygen",
          [&](int i) { benchmark::DoNotOptimize(mldsa::keygen_internal(s.set, seed(i))); });
}

void BM_Sign(benchmark::State& state, Setup s) {
  if (!select(state, s)) return;
  const auto keys = mldsa::keygen_internal(s.set, seed(1));
  std::vector<Bytes> msgs;
  for (int i = 0; i < kMessages; ++i) msgs.push_back(message(i));
  measure(state, s.set, "sign", [&](int i) {
    benchmark::DoNotOptimize(mldsa::sign_deterministic(s.set, keys.secret_key, msgs[i], kCtx));
  });
}

// Hedged, as the node signs: rnd from the operating system for every call.
void BM_SignHedged(benchmark::State& state, Setup s) {
  if (!select(state, s)) return;
  const auto keys = mldsa::keygen_internal(s.set, seed(1));
  const Bytes m = message(0);
  measure(state, s.set, "sign",
          [&](int) { benchmark::DoNotOptimize(mldsa::sign(s.set, keys.secret_key, m, kCtx)); });
}

void BM_Verify(benchmark::State& state, Setup s) {
  if (!select(state, s)) return;
  const auto keys = mldsa::keygen_internal(s.set, seed(1));
  std::vector<Bytes> msgs, sigs;
  for (int i = 0; i < kMessages; ++i) {
    msgs.push_back(message(i));
    sigs.push_back(*mldsa::sign_deterministic(s.set, keys.secret_key, msgs[i], kCtx));
  }
  measure(state, s.set, "verify", [&](int i) {
    if (!mldsa::verify(s.set, keys.public_key, msgs[i], kCtx, sigs[i]))
      state.SkipWithError("signature refused");
  });
}

// Verification under a prepared key (tr, A and t1 computed once).
void BM_VerifyPrepared(benchmark::State& state, Setup s) {
  if (!select(state, s)) return;
  const auto keys = mldsa::keygen_internal(s.set, seed(1));
  const auto prepared = *mldsa::prepare(s.set, keys.public_key);
  std::vector<Bytes> msgs, sigs;
  for (int i = 0; i < kMessages; ++i) {
    msgs.push_back(message(i));
    sigs.push_back(*mldsa::sign_deterministic(s.set, keys.secret_key, msgs[i], kCtx));
  }
  measure(state, s.set, nullptr, [&](int i) {
    if (!mldsa::verify(prepared, msgs[i], kCtx, sigs[i])) state.SkipWithError("signature refused");
  });
}

// Batch verification, the node's use when it replays blocks: N signatures
// (distinct messages) under one key split over `threads` threads (first
// argument), each taking every threads-th one, with the key as bytes or
// prepared once for the batch (second argument 1). Counters: signatures
// per second over the whole batch, and per_sig_cycles = batch time x clock
// / N.
void BM_VerifyBatch(benchmark::State& state, ParamSet set) {
  const int threads = static_cast<int>(state.range(0));
  const bool prepare = state.range(1) != 0;
  constexpr int kBatch = 4096;
  const auto keys = mldsa::keygen_internal(set, seed(2));
  std::vector<Bytes> msgs, sigs;
  for (int i = 0; i < kBatch; ++i) {
    msgs.push_back(message(i));
    sigs.push_back(*mldsa::sign_deterministic(set, keys.secret_key, msgs[i], kCtx));
  }
  std::atomic<int> refused{0};
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const auto prepared = prepare ? std::optional(*mldsa::prepare(set, keys.public_key)) : std::nullopt;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        for (int i = t; i < kBatch; i += threads) {
          const bool ok = prepared ? mldsa::verify(*prepared, msgs[i], kCtx, sigs[i])
                                   : mldsa::verify(set, keys.public_key, msgs[i], kCtx, sigs[i]);
          if (!ok) ++refused;
        }
      });
    for (auto& th : pool) th.join();
  }
  if (refused) state.SkipWithError("signature refused");
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                   static_cast<double>(state.iterations());
  state.counters["sigs_per_s"] = kBatch / s;
  state.counters["per_sig_cycles"] = s * 1e6 * nominal_mhz() / kBatch;
}
BENCHMARK_CAPTURE(BM_VerifyBatch, MlDsa44, ParamSet::MlDsa44)
    ->ArgsProduct({{1, static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(3)
    ->ComputeStatistics("min", min_of);
BENCHMARK_CAPTURE(BM_VerifyBatch, MlDsa65, ParamSet::MlDsa65)
    ->ArgsProduct({{1, static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(3)
    ->ComputeStatistics("min", min_of);

constexpr Setup k44{ParamSet::MlDsa44}, k65{ParamSet::MlDsa65};

// Signing averages over thousands of messages per repetition.
#define QVL_MLDSA_REPEAT(b) b->Unit(benchmark::kMicrosecond)->Repetitions(5)->ComputeStatistics("min", min_of)
#define QVL_MLDSA_BENCH(set, setup)                                             \
  QVL_MLDSA_REPEAT(BENCHMARK_CAPTURE(BM_Keygen, set, setup));                   \
  QVL_MLDSA_REPEAT(BENCHMARK_CAPTURE(BM_Sign, set, setup)->MinTime(0.5));       \
  QVL_MLDSA_REPEAT(BENCHMARK_CAPTURE(BM_SignHedged, set, setup)->MinTime(0.5)); \
  QVL_MLDSA_REPEAT(BENCHMARK_CAPTURE(BM_Verify, set, setup));                   \
  QVL_MLDSA_REPEAT(BENCHMARK_CAPTURE(BM_VerifyPrepared, set, setup))

QVL_MLDSA_BENCH(MlDsa44, k44);
QVL_MLDSA_BENCH(MlDsa65, k65);

}  // namespace
