// ML-DSA-44/65 key generation, signing and verification, with
// @noble/post-quantum timed in the same run (tools/oracle/mldsa_bench.mjs,
// run once under Node) for the ratio.
//
// Signing is the mean over distinct messages: the rejection loop makes the
// time of one signature vary several-fold. Counters per benchmark:
//   cycles        mean time x the nominal clock of /proc/cpuinfo;
//   noble_us      noble's mean time for the same operation;
//   vs_noble      how many times faster than noble (noble_us / ours).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "crypto/mldsa.h"
#include "crypto/mldsa_poly.h"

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
    const std::string cmd = std::string("node ") + QVL_SOURCE_DIR + "/tools/oracle/mldsa_bench.mjs 200 2>/dev/null";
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
        if (k != std::string::npos) t[std::string(set) + "." + op] = std::stod(out.substr(out.find(':', k) + 1));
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

// Runs the timed loop and adds the counters (without noble's for op null).
template <class F>
void measure(benchmark::State& state, ParamSet set, const char* op, F body) {
  const auto start = std::chrono::steady_clock::now();
  int64_t i = 0;
  for (auto _ : state) body(static_cast<int>(i++ % kMessages));
  const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
                    static_cast<double>(state.iterations());
  state.counters["cycles"] = us * nominal_mhz();
  if (op == nullptr) return;
  const auto it = noble().find(std::string(set == ParamSet::MlDsa44 ? "44." : "65.") + op);
  if (it != noble().end()) {
    state.counters["noble_us"] = it->second;
    state.counters["vs_noble"] = it->second / us;
  }
}

// The transforms alone, the hot loops that vector code speeds up.
void BM_Ntt(benchmark::State& state) {
  mldsa::detail::Poly p;
  for (int i = 0; i < mldsa::detail::kN; ++i) p.c[i] = (i * 7919) % 8380417 - 4190208;
  measure(state, ParamSet::MlDsa44, nullptr, [&](int) {
    mldsa::detail::Poly q = p;
    mldsa::detail::ntt(q);
    benchmark::DoNotOptimize(q);
  });
}
BENCHMARK(BM_Ntt);

void BM_InvNtt(benchmark::State& state) {
  mldsa::detail::Poly p;
  for (int i = 0; i < mldsa::detail::kN; ++i) p.c[i] = (i * 7919) % 8380417 - 4190208;
  measure(state, ParamSet::MlDsa44, nullptr, [&](int) {
    mldsa::detail::Poly q = p;
    mldsa::detail::invntt_tomont(q);
    benchmark::DoNotOptimize(q);
  });
}
BENCHMARK(BM_InvNtt);

void BM_Keygen(benchmark::State& state, ParamSet set) {
  measure(state, set, "keygen", [&](int i) { benchmark::DoNotOptimize(mldsa::keygen_internal(set, seed(i))); });
}

void BM_Sign(benchmark::State& state, ParamSet set) {
  const auto keys = mldsa::keygen_internal(set, seed(1));
  std::vector<Bytes> msgs;
  for (int i = 0; i < kMessages; ++i) msgs.push_back(message(i));
  measure(state, set, "sign", [&](int i) {
    benchmark::DoNotOptimize(mldsa::sign_deterministic(set, keys.secret_key, msgs[i], kCtx));
  });
}

void BM_SignHedged(benchmark::State& state, ParamSet set) {
  const auto keys = mldsa::keygen_internal(set, seed(1));
  const Bytes m = message(0);
  measure(state, set, "sign", [&](int) { benchmark::DoNotOptimize(mldsa::sign(set, keys.secret_key, m, kCtx)); });
}

void BM_Verify(benchmark::State& state, ParamSet set) {
  const auto keys = mldsa::keygen_internal(set, seed(1));
  std::vector<Bytes> msgs, sigs;
  for (int i = 0; i < kMessages; ++i) {
    msgs.push_back(message(i));
    sigs.push_back(*mldsa::sign_deterministic(set, keys.secret_key, msgs[i], kCtx));
  }
  measure(state, set, "verify", [&](int i) {
    if (!mldsa::verify(set, keys.public_key, msgs[i], kCtx, sigs[i])) state.SkipWithError("signature refused");
  });
}

// Enough iterations that signing averages over hundreds of messages.
BENCHMARK_CAPTURE(BM_Keygen, MlDsa44, ParamSet::MlDsa44)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Sign, MlDsa44, ParamSet::MlDsa44)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK_CAPTURE(BM_SignHedged, MlDsa44, ParamSet::MlDsa44)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK_CAPTURE(BM_Verify, MlDsa44, ParamSet::MlDsa44)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Keygen, MlDsa65, ParamSet::MlDsa65)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Sign, MlDsa65, ParamSet::MlDsa65)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK_CAPTURE(BM_SignHedged, MlDsa65, ParamSet::MlDsa65)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK_CAPTURE(BM_Verify, MlDsa65, ParamSet::MlDsa65)->Unit(benchmark::kMicrosecond);

}  // namespace
