/*
 * Turns each proposal's block time into a signed offset, keeps the newest offsets in a sliding
 * window and words a warning from their median. A sample is recorded before any early return, so
 * the window keeps moving while warnings are held back.
 */
#include "node/clock_skew.h"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace qvl::node {

namespace {

// a - b for two u64 instants, saturated into i64.
int64_t skew_between(uint64_t a, uint64_t b) {
  // Capping the magnitude before the sign is applied keeps the result within plus or minus the
  // int64_t maximum, so the negation below cannot overflow.
  constexpr auto top = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (a >= b) return static_cast<int64_t>(std::min(a - b, top));
  return -static_cast<int64_t>(std::min(b - a, top));
}

// Milliseconds as seconds with one decimal, for the log line ("30.2 s").
std::string skew_seconds(uint64_t ms) { return fmt::format("{}.{}", ms / 1000, ms % 1000 / 100); }

}  // namespace

std::optional<int64_t> ClockSkew::offset_ms() const {
  if (offsets_.size() < kMinSamples) return std::nullopt;
  // Sorts a copy, since offsets_ must stay in arrival order for see() to drop the oldest. An even
  // count takes the upper middle: six samples give index 3.
  std::vector<int64_t> sorted(offsets_.begin(), offsets_.end());
  std::sort(sorted.begin(), sorted.end());
  return sorted[sorted.size() / 2];
}

std::optional<std::string> ClockSkew::see(uint64_t block_ms, uint64_t now_ms, uint64_t mono_ms) {
  offsets_.push_back(skew_between(now_ms, block_ms));
  if (offsets_.size() > kSamples) offsets_.pop_front();
  const std::optional<int64_t> off = offset_ms();
  if (!off) return std::nullopt;
  const uint64_t size = *off < 0 ? 0 - static_cast<uint64_t>(*off) : static_cast<uint64_t>(*off);
  if (size <= allowed_ms_) return std::nullopt;
  if (warned_at_ && mono_ms - *warned_at_ < kWarnEveryMs) return std::nullopt;
  warned_at_ = mono_ms;
  const std::string why =
      *off > 0 ? "blocks it proposes are dated in the future and refused"
               : "it starts each height late, proposes late and prevotes nil on its peers' proposals";
  return fmt::format(
      "this node's clock is {} s {} the block times its peers propose (median of the last {} proposals; "
      "more than {} s apart, {}): check the machine's time synchronisation",
      skew_seconds(size), *off > 0 ? "ahead of" : "behind", offsets_.size(), skew_seconds(allowed_ms_), why);
}

}  // namespace qvl::node
