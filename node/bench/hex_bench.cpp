// Hex decoding and encoding of signature-sized strings, each kernel the
// processor can run, against the decoder the node had before the vector
// kernels (a nibble table, one byte a step), kept here as the baseline.
// Figures go to docs/PERFORMANCE.md.
#include <benchmark/benchmark.h>

#include <array>

#include "util/hex.h"

namespace {

using namespace qvl;

// The previous decoder, verbatim but for its failure path (not measured).
constexpr auto kNibble = [] {
  std::array<uint8_t, 256> t{};
  t.fill(0xff);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<uint8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<uint8_t>(c - 'A' + 10);
  return t;
}();

bool old_decode_into(std::string_view text, std::span<uint8_t> out) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  uint8_t bad = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const uint8_t hi = kNibble[p[2 * i]], lo = kNibble[p[2 * i + 1]];
    bad |= hi | lo;
    out[i] = static_cast<uint8_t>(hi << 4 | (lo & 0x0f));
  }
  return (bad & 0xf0) == 0;
}

// An ML-DSA-44 signature (2,420 bytes), its key (1,312) and a hash (32).
std::string sample_text(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + 7);
  return hex::encode(b);
}

constexpr int kBefore = -1;

void BM_HexDecode(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const auto n = static_cast<size_t>(state.range(1));
  if (which != kBefore && !cpu::can_run(static_cast<cpu::Kernel>(which)))
    return state.SkipWithError("no such kernel");
  const std::string text = sample_text(n);
  Bytes out(n);
  for (auto _ : state) {
    bool ok = which == kBefore ? old_decode_into(text, out)
                               : hex::kernels::decode_into(text, out, static_cast<cpu::Kernel>(which)).ok();
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(which == kBefore ? "before" : cpu::kernel_name(static_cast<cpu::Kernel>(which)));
}
BENCHMARK(BM_HexDecode)
    ->ArgsProduct({{kBefore, 0, 1}, {32, 1312, 2420}})
    ->ArgNames({"kernel", "bytes"})
    ->Unit(benchmark::kNanosecond);

void BM_HexEncode(benchmark::State& state) {
  const auto k = static_cast<cpu::Kernel>(state.range(0));
  const auto n = static_cast<size_t>(state.range(1));
  if (!cpu::can_run(k)) return state.SkipWithError("no such kernel");
  Bytes b(n, 0x5a);
  std::string out(2 * n, '\0');
  for (auto _ : state) {
    hex::kernels::encode_into(b, out.data(), k);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  state.SetLabel(cpu::kernel_name(k));
}
BENCHMARK(BM_HexEncode)
    ->ArgsProduct({{0, 1}, {32, 2420}})
    ->ArgNames({"kernel", "bytes"})
    ->Unit(benchmark::kNanosecond);

}  // namespace
