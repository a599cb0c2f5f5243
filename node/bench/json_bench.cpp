// The JSON facility against RapidJSON's and nlohmann's DOM parsers, in the
// same run, on two document shapes of about 2 MB each:
//   - hex-heavy: the shape of a block, an array of objects whose members are
//     2-5 KB hex strings and a few numbers;
//   - small records: many objects of short strings, numbers, bools, nulls.
// Then the record layer on a transaction-shaped record of about 5 KB (hex
// public key and signature): read from text, read from buffered content,
// written compact. Figures go to docs/PERFORMANCE.md.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "json/hex.h"
#include "json/json.h"
#include "util/hex.h"

namespace {

using namespace qvl;

// Each output byte keeps the low eight bits of one 64-bit draw, and the text has two characters
// per byte: 33 bytes give 66. The caller's generator advances, so successive calls return
// different strings.
std::string random_hex(std::mt19937_64& rng, size_t bytes) {
  Bytes b(bytes);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return hex::encode(b);
}

// Built on the first call and kept for the rest of the process. The fixed seed gives repeated runs
// of one binary the same text.
const std::string& hex_document() {
  static const std::string doc = [] {
    std::mt19937_64 rng(1);
    std::string s = "[";
    // The size is tested before each object is added, so the text ends at most one object past
    // 2,000,000 characters.
    for (int i = 0; s.size() < 2'000'000; ++i) {
      if (i) s += ',';
      // Each hex string encodes 1000 to 2499 bytes, so it takes 2000 to 4998 characters. An object
      // averages about 7,000, which makes roughly 280 objects in the array.
      s += "{\"height\":" + std::to_string(1000000 + i) + ",\"round\":" + std::to_string(i % 7) +
           ",\"pubkey\":\"" + random_hex(rng, 1000 + rng() % 1500) + "\",\"sig\":\"" +
           random_hex(rng, 1000 + rng() % 1500) + "\",\"fee\":" + std::to_string(rng() % 100000) + "}";
    }
    return s + "]";
  }();
  return doc;
}

const std::string& small_document() {
  static const std::string doc = [] {
    std::mt19937_64 rng(2);
    std::string s = "[";
    for (int i = 0; s.size() < 2'000'000; ++i) {
      if (i) s += ',';
      // The two score draws are joined without padding, so 7 and 5 give 7.5, not 7.05. The balance
      // is a whole 64-bit draw, up to 20 digits, and can exceed the signed 64-bit range. A record
      // is about 125 characters, so the array holds some 16,000.
      s += "{\"id\":" + std::to_string(rng() % 1000000) + ",\"name\":\"user" + std::to_string(i) +
           "\",\"active\":" + (i % 2 ? "true" : "false") + ",\"score\":" + std::to_string(rng() % 1000) +
           "." + std::to_string(rng() % 100) +
           ",\"tags\":[\"a\",\"bc\"],\"parent\":null,\"balance\":" + std::to_string(rng()) + "}";
    }
    return s + "]";
  }();
  return doc;
}

// The document arrives already built, so its construction stays outside the timed loop. The rate
// counts input text, which makes the three parsers comparable on the same document.
template <typename F>
void parse_bench(benchmark::State& state, const std::string& doc, F parse) {
  for (auto _ : state) parse(doc);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

// The parsed value is destroyed on return, so the time includes freeing the tree, as it does for
// the other two parsers. A refused document aborts the run, since an early error would otherwise
// pass for a fast parse.
void qvl_parse(const std::string& doc) {
  auto v = json::parse(doc);
  if (!v.ok()) std::abort();
  benchmark::DoNotOptimize(v);
}

// Parse leaves the const input intact, unlike RapidJSON's in-situ mode, so one document serves all
// passes.
void rapidjson_parse(const std::string& doc) {
  rapidjson::Document d;
  d.Parse(doc.data(), doc.size());
  if (d.HasParseError()) std::abort();
  benchmark::DoNotOptimize(d);
}

// No check is needed here: by default nlohmann throws on malformed input, and nothing catches it.
void nlohmann_parse(const std::string& doc) {
  auto j = nlohmann::json::parse(doc);
  benchmark::DoNotOptimize(j);
}

void BM_HexDoc_Qvl(benchmark::State& s) { parse_bench(s, hex_document(), qvl_parse); }
void BM_HexDoc_RapidJson(benchmark::State& s) { parse_bench(s, hex_document(), rapidjson_parse); }
void BM_HexDoc_Nlohmann(benchmark::State& s) { parse_bench(s, hex_document(), nlohmann_parse); }
void BM_SmallDoc_Qvl(benchmark::State& s) { parse_bench(s, small_document(), qvl_parse); }
void BM_SmallDoc_RapidJson(benchmark::State& s) { parse_bench(s, small_document(), rapidjson_parse); }
void BM_SmallDoc_Nlohmann(benchmark::State& s) { parse_bench(s, small_document(), nlohmann_parse); }
BENCHMARK(BM_HexDoc_Qvl)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HexDoc_RapidJson)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HexDoc_Nlohmann)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SmallDoc_Qvl)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SmallDoc_RapidJson)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SmallDoc_Nlohmann)->Unit(benchmark::kMicrosecond);

// ------------------------------------------------------- record layer

struct TransferShape {
  std::string to;
  uint64_t amount = 0;
};
// The pointer parameter is unnamed and unused; its type alone selects the overload.
constexpr auto json_codec(TransferShape*) {
  return json::record<TransferShape>("Transfer", json::field("to", &TransferShape::to),
                                     json::field("amount", &TransferShape::amount));
}
struct BondShape {
  uint64_t amount = 0;
};
constexpr auto json_codec(BondShape*) {
  return json::record<BondShape>("Bond", json::field("amount", &BondShape::amount));
}
using KindShape = std::variant<TransferShape, BondShape>;
// The tags stand in the order of the variant's alternatives. Nothing else here ties a tag to its
// type, so a new alternative needs its tag at the same position.
constexpr auto json_codec(KindShape*) {
  return json::tagged_union<KindShape>("TxKind", "type", {"transfer", "bond"});
}

// Shaped like the transaction: twelve members, a tagged kind, hex keys.
struct TxShape {
  uint32_t version = 1;
  std::string chain_id;
  std::string from;
  uint64_t nonce = 0;
  KindShape kind;
  uint64_t max_fee_per_byte = 0;
  uint64_t tip = 0;
  std::string alg;
  Bytes pubkey;
  Bytes sig;
  std::optional<std::string> sponsor;
  Bytes sponsor_sig;
};
constexpr auto json_codec(TxShape*) {
  using namespace json;
  // The fallback for version repeats the member's initialiser, so change both together. Of the
  // three byte strings, only sig has no default.
  return record<TxShape>("Tx", field("version", &TxShape::version, or_value(1u)),
                         field("chain_id", &TxShape::chain_id), field("from", &TxShape::from),
                         field("nonce", &TxShape::nonce), field("kind", &TxShape::kind),
                         field("max_fee_per_byte", &TxShape::max_fee_per_byte), field("tip", &TxShape::tip),
                         field("alg", &TxShape::alg), field("pubkey", &TxShape::pubkey, hexbytes, or_default),
                         field("sig", &TxShape::sig, hexbytes), field("sponsor", &TxShape::sponsor),
                         field("sponsor_sig", &TxShape::sponsor_sig, hexbytes, or_default));
}

// Sets neither version nor the sponsor members, so the samples carry version 1, no sponsor and an
// empty sponsor signature.
TxShape sample_tx(size_t pubkey_bytes, size_t sig_bytes) {
  std::mt19937_64 rng(3);
  TxShape tx;
  tx.chain_id = "quorveler-main";
  tx.from = random_hex(rng, 33);
  tx.nonce = 123456;
  tx.kind = TransferShape{random_hex(rng, 33), 250000000};
  tx.max_fee_per_byte = 10;
  tx.tip = 5;
  tx.alg = "ml-dsa44";
  tx.pubkey.resize(pubkey_bytes);
  tx.sig.resize(sig_bytes);
  for (auto& b : tx.pubkey) b = static_cast<uint8_t>(rng());
  for (auto& b : tx.sig) b = static_cast<uint8_t>(rng());
  return tx;
}

// About 5 KB of JSON; and the ML-DSA-44 sizes (1312-byte key, 2420-byte
// signature), about 7.6 KB.
const TxShape& tx_5k() {
  // 1312 + 1100 bytes become 4,824 hex characters; the other members bring the text to about 5 KB.
  static const TxShape tx = sample_tx(1312, 1100);
  return tx;
}
const TxShape& tx_mldsa44() {
  static const TxShape tx = sample_tx(1312, 2420);
  return tx;
}

void read_text(benchmark::State& state, const TxShape& tx) {
  std::string text = json::to_text(tx);
  for (auto _ : state) {
    auto r = json::from_text<TxShape>(text);
    if (!r.ok()) std::abort();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["json_bytes"] = static_cast<double>(text.size());
}

// Parsing happens once, before the loop, so only the step from tree to record is timed. The rate
// still uses the text's length, to compare directly with read_text.
void read_buffered(benchmark::State& state, const TxShape& tx) {
  std::string text = json::to_text(tx);
  json::Value v = *json::parse(text);
  for (auto _ : state) {
    auto r = json::from_buffered<TxShape>(v);
    if (!r.ok()) std::abort();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The length is known only after writing, so n carries it out of the loop; the same record gives
// the same length each pass.
void write_text(benchmark::State& state, const TxShape& tx) {
  size_t n = 0;
  for (auto _ : state) {
    std::string text = json::to_text(tx);
    n = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Reports time only, because no text is produced to count bytes from.
void write_value(benchmark::State& state, const TxShape& tx) {
  for (auto _ : state) {
    json::Value v = json::to_value(tx);
    benchmark::DoNotOptimize(v);
  }
}

void BM_Tx5k_ReadText(benchmark::State& s) { read_text(s, tx_5k()); }
void BM_Tx5k_ReadBuffered(benchmark::State& s) { read_buffered(s, tx_5k()); }
void BM_Tx5k_WriteText(benchmark::State& s) { write_text(s, tx_5k()); }
void BM_Tx5k_WriteValue(benchmark::State& s) { write_value(s, tx_5k()); }
void BM_TxMlDsa44_ReadText(benchmark::State& s) { read_text(s, tx_mldsa44()); }
void BM_TxMlDsa44_WriteText(benchmark::State& s) { write_text(s, tx_mldsa44()); }
BENCHMARK(BM_Tx5k_ReadText);
BENCHMARK(BM_Tx5k_ReadBuffered);
BENCHMARK(BM_Tx5k_WriteText);
BENCHMARK(BM_Tx5k_WriteValue);
BENCHMARK(BM_TxMlDsa44_ReadText);
BENCHMARK(BM_TxMlDsa44_WriteText);

}  // namespace
