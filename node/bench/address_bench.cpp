// bech32m encoding and decoding of addresses, and the hex reader.
#include <benchmark/benchmark.h>

#include "crypto/address.h"

namespace {

// Times conversions of one fixed address, so that runs can be compared: each benchmark prepares
// its input before the loop and converts it once per iteration. Byte i is i * 37 + 11 modulo 256,
// so byte 7 is 270 - 256 = 14, and byte 0 is then overwritten with 2.
qvl::Address sample() {
  qvl::Address a;
  for (size_t i = 0; i < a.bytes.size(); ++i) a.bytes[i] = static_cast<uint8_t>(i * 37 + 11);
  a.bytes[0] = 2;
  return a;
}

void BM_AddressToBech32(benchmark::State& state) {
  const qvl::Address a = sample();
  for (auto _ : state) benchmark::DoNotOptimize(a.to_bech32("qvlr"));
}
BENCHMARK(BM_AddressToBech32);

void BM_AddressFromBech32(benchmark::State& state) {
  const std::string text = sample().to_bech32("qvlr");
  for (auto _ : state) benchmark::DoNotOptimize(qvl::Address::from_bech32(text));
}
BENCHMARK(BM_AddressFromBech32);

void BM_AddressFromHex(benchmark::State& state) {
  const std::string text = sample().to_hex();
  for (auto _ : state) benchmark::DoNotOptimize(qvl::Address::from_hex(text));
}
BENCHMARK(BM_AddressFromHex);

// The swap turns 'q' into 'p' and anything else into 'q', so exactly one character differs, an
// error the bech32m checksum detects.
void BM_AddressParseAnyRefusal(benchmark::State& state) {
  std::string text = sample().to_bech32("qvlr");
  text[20] = text[20] == 'q' ? 'p' : 'q';
  for (auto _ : state) benchmark::DoNotOptimize(qvl::Address::parse_any(text));
}
BENCHMARK(BM_AddressParseAnyRefusal);

void BM_AddressFromPubkey(benchmark::State& state) {
  const qvl::Bytes pk(1952, 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(qvl::Address::from_pubkey(2, pk));
}
BENCHMARK(BM_AddressFromPubkey);

}  // namespace
