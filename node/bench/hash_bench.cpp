// The hash functions against OpenSSL 3.0 in the same run: SHA3-256 and
// SHA-256 at 64 B, 1 KiB and 1 MiB, one Keccak-f[1600] permutation, the
// four-way permutation per implementation, and ML-DSA-shaped SHAKE128
// expansion (34-byte seeds, five blocks out) four at a time.
//
// OpenSSL is measured twice: EVP_Digest as a caller would write it (fetches
// the algorithm and allocates a context per call), and with the algorithm
// fetched and one context reused (its best case). The *Paired benchmarks time
// both sides alternately inside one loop and report the ratio, which stays
// meaningful on a machine whose load changes during the run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>

#include "crypto/hash.h"
#include "crypto/keccak.h"
#include "crypto/keccak_x4.h"
#include "crypto/sha256.h"
#include "util/cpu.h"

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

// Ours, OpenSSL one-shot and OpenSSL reused, interleaved; counters are
// nanoseconds per hash and OpenSSL's time over ours (above 1: we are faster).
void paired(benchmark::State& state, const char* name, const EVP_MD* legacy,
            qvl::Hash (*ours)(qvl::ByteView)) {
  Bytes data(state.range(0), 0xab);
  const int reps = data.size() >= (1 << 16) ? 1 : data.size() >= 1024 ? 16 : 128;
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  using Clock = std::chrono::steady_clock;
  Clock::duration t_ours{}, t_oneshot{}, t_reused{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < reps; ++i) benchmark::DoNotOptimize(ours(data));
    auto t1 = Clock::now();
    for (int i = 0; i < reps; ++i) {
      EVP_Digest(data.data(), data.size(), out, &len, legacy, nullptr);
      benchmark::DoNotOptimize(out);
    }
    auto t2 = Clock::now();
    for (int i = 0; i < reps; ++i) {
      EVP_DigestInit_ex(ctx, md, nullptr);
      EVP_DigestUpdate(ctx, data.data(), data.size());
      EVP_DigestFinal_ex(ctx, out, &len);
      benchmark::DoNotOptimize(out);
    }
    auto t3 = Clock::now();
    t_ours += t1 - t0;
    t_oneshot += t2 - t1;
    t_reused += t3 - t2;
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  const double n = double(state.iterations()) * reps;
  auto ns = [&](Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count() / n; };
  state.counters["ours_ns"] = ns(t_ours);
  state.counters["openssl_ns"] = ns(t_oneshot);
  state.counters["openssl_reused_ns"] = ns(t_reused);
  state.counters["x_vs_openssl"] = ns(t_oneshot) / ns(t_ours);
  state.counters["x_vs_reused"] = ns(t_reused) / ns(t_ours);
  state.counters["ours_MBps"] = double(data.size()) / ns(t_ours) * 1e3;
}

void BM_Sha3_256Paired(benchmark::State& state) { paired(state, "SHA3-256", EVP_sha3_256(), crypto::sha3); }
BENCHMARK(BM_Sha3_256Paired)->Apply(sizes);
void BM_Sha256Paired(benchmark::State& state) { paired(state, "SHA2-256", EVP_sha256(), crypto::sha256); }
BENCHMARK(BM_Sha256Paired)->Apply(sizes);

void BM_KeccakF1600(benchmark::State& state) {
  uint64_t s[25] = {1};
  for (auto _ : state) {
    crypto::keccak_f1600(s);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_KeccakF1600);

// Four and eight states with each kernel (eight: one pass of 512-bit vectors
// with AVX-512, two groups of four with AVX2).
template <size_t W>
void BM_KeccakF1600Lanes(benchmark::State& state, void (*permute)(qvl::cpu::Kernel, crypto::KeccakLanes<W>&)) {
  const auto k = static_cast<qvl::cpu::Kernel>(state.range(0));
  if (!qvl::cpu::can_run(k)) {
    state.SkipWithError("not available in this process");
    return;
  }
  crypto::KeccakLanes<W> s;
  for (auto _ : state) {
    permute(k, s);
    benchmark::DoNotOptimize(s);
  }
  state.SetLabel(qvl::cpu::kernel_name(k));
}
const auto* const kKeccakX4Bench =
    benchmark::RegisterBenchmark("BM_KeccakF1600x4",
                                 [](benchmark::State& s) { BM_KeccakF1600Lanes<4>(s, crypto::keccak_f1600_x4); })
        ->Arg(0)
        ->Arg(1)
        ->Arg(2);
const auto* const kKeccakX8Bench =
    benchmark::RegisterBenchmark("BM_KeccakF1600x8",
                                 [](benchmark::State& s) { BM_KeccakF1600Lanes<8>(s, crypto::keccak_f1600_x8); })
        ->Arg(0)
        ->Arg(1)
        ->Arg(2);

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
