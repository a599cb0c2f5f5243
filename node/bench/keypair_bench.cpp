// Key pairs of each algorithm: generation, signing (hedged or randomised,
// with the operating system's random source), verification, and loading a
// key file (which reads, parses and self-tests: one signature and one
// verification). Argument: 0 MlDsa44, 1 MlDsa65, 2 SlhDsaSha2_128s.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "crypto/keypair.h"
#include "crypto/verify.h"
#include "types/key_file.h"

namespace {

using qvl::Alg;
using qvl::KeyPair;

Alg alg_of(const benchmark::State& state) { return Alg::kAll[static_cast<size_t>(state.range(0))]; }

// A signed vote is a few hundred bytes of canonical encoding.
const qvl::Bytes& message() {
  static const qvl::Bytes m(256, 0x5a);
  return m;
}

void label(benchmark::State& state) { state.SetLabel(std::string(alg_of(state).debug_name())); }

void BM_Generate(benchmark::State& state) {
  const Alg alg = alg_of(state);
  for (auto _ : state) benchmark::DoNotOptimize(KeyPair::generate(alg));
  label(state);
}
BENCHMARK(BM_Generate)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void BM_Sign(benchmark::State& state) {
  const KeyPair k = *KeyPair::generate(alg_of(state));
  for (auto _ : state) benchmark::DoNotOptimize(k.sign(message()));
  label(state);
}
BENCHMARK(BM_Sign)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void BM_Verify(benchmark::State& state) {
  const KeyPair k = *KeyPair::generate(alg_of(state));
  const qvl::Bytes sig = *k.sign(message());
  for (auto _ : state) benchmark::DoNotOptimize(qvl::crypto::verify(k.alg, k.public_key, message(), sig));
  label(state);
}
BENCHMARK(BM_Verify)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void BM_Load(benchmark::State& state) {
  std::string dir = (std::filesystem::temp_directory_path() / "qvl-keybench-XXXXXX").string();
  if (!::mkdtemp(dir.data())) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string path = dir + "/key.json";
  if (!qvl::save_key_file(*KeyPair::generate(alg_of(state)), path).ok()) state.SkipWithError("save failed");
  for (auto _ : state) benchmark::DoNotOptimize(qvl::load_key_file(path));
  std::filesystem::remove_all(dir);
  label(state);
}
BENCHMARK(BM_Load)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace
