// SHA3-256 of the portable code against OpenSSL's, in the same run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "crypto/hash.h"

namespace {

void BM_Sha3Portable(benchmark::State& state) {
  qvl::Bytes data(state.range(0), 0xab);
  for (auto _ : state) benchmark::DoNotOptimize(qvl::crypto::sha3(data));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha3Portable)->Arg(64)->Arg(1024)->Arg(1 << 20);

void BM_Sha3OpenSsl(benchmark::State& state) {
  qvl::Bytes data(state.range(0), 0xab);
  const EVP_MD* md = EVP_sha3_256();
  unsigned char out[32];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha3OpenSsl)->Arg(64)->Arg(1024)->Arg(1 << 20);

}  // namespace
