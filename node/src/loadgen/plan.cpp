/*
 * Computes who pays whom while accounts are funded, and turns node answers and final blocks into
 * counts and figures. The funding tree exists only as index arithmetic: funder_of and funded_by
 * are inverses over kFanOut, and level_of and funding_amounts both climb by funder_of, so a change
 * to the tree's shape must be made in both directions. On the reading side, read_block_answer
 * yields a BlockSeen per block, the input fill_summary takes. The functions share no state, so
 * callers may use them in any order.
 */
#include "loadgen/plan.h"

#include <algorithm>

#include <fmt/format.h>

#include "json/json.h"
#include "types/tx.h"
#include "util/u128.h"

namespace qvl::loadgen {

std::optional<size_t> funder_of(size_t k) {
  if (k < kFanOut) return std::nullopt;
  return k / kFanOut - 1;
}

std::vector<size_t> funded_by(std::optional<size_t> funder, size_t n) {
  // Inverts funder_of: funder 2 starts at 16 * 3 = 48, and with n = 50 it pays just 48 and 49.
  const size_t first = funder ? kFanOut * (*funder + 1) : 0;
  std::vector<size_t> out;
  for (size_t k = first; k < first + kFanOut && k < n; ++k) out.push_back(k);
  return out;
}

size_t level_of(size_t k) {
  size_t level = 0;
  // Account 272 climbs to 16, then to 0, which the funding key pays: level 2.
  for (std::optional<size_t> f = funder_of(k); f; f = funder_of(*f)) ++level;
  return level;
}

Result<std::vector<uint64_t>> funding_amounts(size_t n, uint64_t own, uint64_t fee_reserve) {
  // Children always have higher indices than their funder, so one pass
  // from the top index down sees every child before its funder.
  std::vector<u128> need(n, u128{own});
  for (size_t k = n; k-- > 0;) {
    // The check comes before the amount is passed up, so a funder adds at most 16 amounts of 64
    // bits each and the u128 sum cannot wrap. It also makes the narrowing below lossless. With own
    // = 100 and fee_reserve = 5, account 16 needs 100 and so adds 105 to account 0.
    if (need[k] > UINT64_MAX) return fail("the funding of account {} does not fit in 64 bits", k);
    if (std::optional<size_t> f = funder_of(k)) need[*f] += need[k] + fee_reserve;
  }
  std::vector<uint64_t> out(n);
  for (size_t k = 0; k < n; ++k) out[k] = static_cast<uint64_t>(need[k]);
  return out;
}

std::string reason_key(long status, std::string_view body, std::string_view client_error) {
  if (status == 0) return fmt::format("no answer: {}", client_error);
  std::string text(body);
  if (auto v = json::parse(body); v.ok()) {
    if (const json::Value* e = v->find("error"); e && e->is_string()) text = std::string(e->as_string());
  }
  std::string out;
  bool in_digits = false;
  for (char ch : text) {
    if (ch >= '0' && ch <= '9') {
      // One N per run, so "nonce 12, expected 7" becomes "nonce N, expected N".
      if (!in_digits) out.push_back('N');
      in_digits = true;
      continue;
    }
    in_digits = false;
    if (ch == '\n' || ch == '\r') ch = ' ';
    out.push_back(ch);
  }
  if (out.size() > 160) out.resize(160);
  if (out.empty()) return fmt::format("HTTP {}", status);
  return out;
}

Spread spread(std::vector<uint64_t> values) {
  Spread s;
  s.count = values.size();
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  auto rank = [&](unsigned pct) {
    // Nearest rank: the smallest value with at least pct% of the sample at or below it.
    const size_t r = (values.size() * pct + 99) / 100;
    // Ranks count from 1: for ten values the 90th percentile is rank (900 + 99) / 100 = 9, index
    // 8.
    return values[std::max<size_t>(r, 1) - 1];
  };
  s.p50 = rank(50);
  s.p90 = rank(90);
  s.max = values.back();
  return s;
}

Result<BlockRead> read_block_answer(std::string_view text, uint64_t height, const Hash& genesis_hash) {
  auto v = json::parse(text);
  if (!v.ok()) return fail("block {}: the answer is not JSON: {}", height, v.error().text());
  const json::Value* block = v->find("block");
  const json::Value* txs = block ? block->find("txs") : nullptr;
  const json::Value* header = block ? block->find("header") : nullptr;
  if (!txs || !txs->is_array() || !header || !header->is_object())
    return fail("block {}: no transactions or header in the answer", height);
  BlockRead out;
  out.seen.height = height;
  if (const json::Value* t = header->find("timestamp_ms"); t && t->is_number())
    out.seen.time_ms = t->as_u64().value_or(0);
  for (const json::Value& t : txs->as_array()) {
    auto tx = types::read_tx_value(t);
    if (!tx.ok()) return fail("block {}: a transaction does not read: {}", height, tx.error().text());
    const uint64_t size = tx->size();
    if (out.seen.tx_bytes > UINT64_MAX - size)
      return fail("block {}: the transactions' sizes overflow", height);
    out.seen.tx_bytes += size;
    ++out.seen.txs;
    // Pushed in step with the txs count, so ids.size() equals seen.txs.
    out.ids.push_back(tx->id(genesis_hash));
  }
  return out;
}

FillSummary fill_summary(const std::vector<BlockSeen>& blocks, uint64_t limit, uint64_t largest_tx) {
  FillSummary f;
  f.blocks = blocks.size();
  if (blocks.empty()) return f;
  u128 total = 0;
  // Starts at the top so that the first block replaces it; an empty list has already returned with
  // 0.
  f.min_bytes = UINT64_MAX;
  for (const BlockSeen& b : blocks) {
    total += b.tx_bytes;
    f.min_bytes = std::min(f.min_bytes, b.tx_bytes);
    f.max_bytes = std::max(f.max_bytes, b.tx_bytes);
    // Strictly greater: with a limit of 1,000,000 and a largest transfer of 4,000, a block of
    // 996,000 bytes still has room and 996,001 is full.
    if (b.tx_bytes + largest_tx > limit) ++f.full;
  }
  f.mean_bytes = static_cast<uint64_t>(total / blocks.size());
  return f;
}

}  // namespace qvl::loadgen
