// The pure parts of the load generator: how the accounts are funded, how
// refusals are grouped, and the figures of a run. No I/O, no clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.h"
#include "util/result.h"

namespace qvl::loadgen {

// The pool holds at most 16 waiting transactions per sender, so one funding
// key cannot fund hundreds of accounts in one block. The accounts are funded
// as a tree instead: the funding key pays accounts 0..15, account k pays
// accounts 16(k+1) .. 16(k+1)+15, level by level, each level waiting for the
// one before to be final. 1,000 accounts take three levels.
inline constexpr size_t kFanOut = 16;

// The funder of account k: nullopt for the funding key itself.
std::optional<size_t> funder_of(size_t k);
// The accounts account k pays (below `n`), ascending; `funder` nullopt for
// the funding key.
std::vector<size_t> funded_by(std::optional<size_t> funder, size_t n);
// Level of account k: 0 for the ones the funding key pays.
size_t level_of(size_t k);

// What each of `n` accounts must receive so that it keeps `own` units for
// the load and can pay everything it forwards: own + for each account it
// pays, that account's amount + `fee_reserve` (the most one funding
// transfer may cost). Index k is account k's amount. Fails when a sum does
// not fit in 64 bits.
Result<std::vector<uint64_t>> funding_amounts(size_t n, uint64_t own, uint64_t fee_reserve);

// A refusal's reason as the summary counts it: the node's message (the JSON
// `error` member, else the body), every run of digits as "N" so that one
// rule counts once whatever its numbers, at most 160 bytes; an answer-less
// call gives "no answer: " and the client's text, and a refusal without
// text "HTTP <status>".
std::string reason_key(long status, std::string_view body, std::string_view client_error = {});

// Nearest-rank percentiles of a sample (values are not required sorted).
struct Spread {
  size_t count = 0;
  uint64_t p50 = 0;
  uint64_t p90 = 0;
  uint64_t max = 0;
};
Spread spread(std::vector<uint64_t> values);

// One final block as the generator saw it.
struct BlockSeen {
  uint64_t height = 0;
  size_t txs = 0;
  uint64_t tx_bytes = 0;  // the sum of the transactions' sizes
  uint64_t time_ms = 0;   // the header's timestamp
};

// A GET /block/{height} answer read: the block's figures and the id of each
// of its transactions, in block order. Fails (with the reason) when the
// answer has no block with a header and a transaction list, or a
// transaction does not read.
struct BlockRead {
  BlockSeen seen;
  std::vector<Hash> ids;
};
Result<BlockRead> read_block_answer(std::string_view text, uint64_t height, const Hash& genesis_hash);

// Blocks within one largest transfer of the limit count as full: the
// proposer could not have added another.
struct FillSummary {
  size_t blocks = 0;
  size_t full = 0;
  uint64_t min_bytes = 0;
  uint64_t mean_bytes = 0;
  uint64_t max_bytes = 0;
};
FillSummary fill_summary(const std::vector<BlockSeen>& blocks, uint64_t limit, uint64_t largest_tx);

}  // namespace qvl::loadgen
