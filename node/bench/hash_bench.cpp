// The hash functions against OpenSSL 3.0 in the same run: SHA3-256 and
// SHA-256 at 64 B, 1 KiB and 1 MiB, one Keccak-f[1600] permutation, the
// four-way permutation per implementation, and ML-DSA-shaped SHAKE128
// expansion (34-byte seeds, five blocks out) four at a time.
//
// OpenSSL is measured twice: EVP_Digest as a caller would write it (fetches
// the algorithm and allocates a context per call), and with the algorithm
// fetched and one context reused (its best case).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "crypto/hash.h"
#include "crypto/keccak.h"
#include "crypto/keccak_x4.h"
#include "crypto/sha256.h"

namespace {

using qvl::Bytes;
namespace crypto = qvl::crypto;

void sizes(benchmark::internal::Benchmark* b) { b->Arg(64)->Arg(1024)->Arg(1 << 20); }

void BM_Sha3_256(benchmark::State& state) {
  Bytes data(state.range(0), 0xab);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::sha3(data));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha3_256)->Apply(sizes);

void openssl_oneshot(benchmark::State& state, const EVP_MD* md) {
  Bytes data(state.range(0), 0xab);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void openssl_reused(benchmark::State& state, const char* name) {
  Bytes data(state.range(0), 0xab);
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, out, &len);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Sha3_256_OpenSsl(benchmark::State& state) { openssl_oneshot(state, EVP_sha3_256()); }
BENCHMARK(BM_Sha3_256_OpenSsl)->Apply(sizes);
void BM_Sha3_256_OpenSslReused(benchmark::State& state) { openssl_reused(state, "SHA3-256"); }
BENCHMARK(BM_Sha3_256_OpenSslReused)->Apply(sizes);

void BM_Sha256(benchmark::State& state) {
  Bytes data(state.range(0), 0xab);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::sha256(data));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
  state.SetLabel(crypto::sha256_best_impl() == crypto::Sha256Impl::kShaNi ? "sha-ni" : "portable");
}
BENCHMARK(BM_Sha256)->Apply(sizes);

// The portable compression function alone (what the WebAssembly build and
// processors without the SHA extensions run), whole blocks.
void BM_Sha256PortableCompress(benchmark::State& state) {
  Bytes data(state.range(0), 0xab);
  uint32_t h[8];
  std::copy(crypto::kSha256Init, crypto::kSha256Init + 8, h);
  for (auto _ : state) {
    crypto::sha256_compress(crypto::Sha256Impl::kPortable, h, data.data(), data.size() / 64);
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256PortableCompress)->Apply(sizes);

void BM_Sha256_OpenSsl(benchmark::State& state) { openssl_oneshot(state, EVP_sha256()); }
BENCHMARK(BM_Sha256_OpenSsl)->Apply(sizes);
void BM_Sha256_OpenSslReused(benchmark::State& state) { openssl_reused(state, "SHA2-256"); }
BENCHMARK(BM_Sha256_OpenSslReused)->Apply(sizes);

void BM_KeccakF1600(benchmark::State& state) {
  uint64_t s[25] = {1};
  for (auto _ : state) {
    crypto::keccak_f1600(s);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_KeccakF1600);

void BM_KeccakF1600x4(benchmark::State& state) {
  const auto impl = static_cast<crypto::KeccakX4Impl>(state.range(0));
  if (!crypto::keccak_x4_available(impl)) {
    state.SkipWithError("not available on this processor");
    return;
  }
  crypto::KeccakX4 s;
  for (auto _ : state) {
    crypto::keccak_f1600_x4(impl, s);
    benchmark::DoNotOptimize(s);
  }
  const char* names[] = {"portable", "avx2", "avx512vl"};
  state.SetLabel(names[state.range(0)]);
}
BENCHMARK(BM_KeccakF1600x4)->Arg(0)->Arg(1)->Arg(2);

// Four ML-DSA matrix entries: SHAKE128 of a 34-byte seed, five blocks each.
void BM_Shake128Expand4(benchmark::State& state) {
  uint8_t seed[4][34] = {};
  uint8_t out[4][5 * 168];
  for (auto _ : state) {
    for (int j = 0; j < 4; ++j) {
      seed[j][33] = static_cast<uint8_t>(j);
      crypto::shake128(seed[j], out[j]);
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Shake128Expand4);

void BM_Shake128x4Expand4(benchmark::State& state) {
  uint8_t seed[4][34] = {};
  uint8_t out[4][5 * 168];
  for (int j = 0; j < 4; ++j) seed[j][33] = static_cast<uint8_t>(j);
  for (auto _ : state) {
    crypto::Shake128x4 x;
    x.absorb({seed[0], seed[1], seed[2], seed[3]});
    x.squeeze({out[0], out[1], out[2], out[3]});
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Shake128x4Expand4);

}  // namespace
