/*
 * Closes a block by updating the fee, fault list, active set, schedule and punishment list in
 * numbered steps. The current set is saved before the epoch and refresh steps may replace it, and
 * the refresh works on whatever set the epoch step left.
 */
#include "exec/end_block.h"

#include <algorithm>

#include "exec/block_log.h"
#include "exec/evidence.h"
#include "smt/proof.h"
#include "state/active_set.h"
#include "state/schedule.h"
#include "util/u128.h"

namespace qvl::exec {

// At a fee of 1,000, a block of 900,000 bytes adds 100 and gives 1,100; an empty block takes off
// 125 and gives 875.
uint64_t next_base_fee(uint64_t fee, uint64_t tx_bytes) {
  u128 next;
  if (tx_bytes > kTargetBlockBytes) {
    // The minimum of 1 lets a small fee rise: at a fee of 10 and 500,001 bytes the quotient is 0.
    const u128 d = std::max<u128>(u128{fee} * (tx_bytes - kTargetBlockBytes) / kBaseFeeQuotient, 1);
    next = fee + d;
  } else {
    // The fall is at most an eighth of the fee, so the unsigned subtraction cannot go below zero.
    next = fee - u128{fee} * (kTargetBlockBytes - tx_bytes) / kBaseFeeQuotient;
  }
  return static_cast<uint64_t>(std::clamp<u128>(next, kMinBaseFee, UINT64_MAX));
}

void end_block(State& state, const types::BlockHeader& header, uint64_t tx_bytes) {
  Content& c = state.content;
  const uint64_t now = header.timestamp_ms;

  // 1-2. Base fee; the set that produced this block.
  c.base_fee = next_base_fee(c.base_fee, tx_bytes);
  c.prev_active = c.active;

  // 3. Faults older than one epoch.
  const uint64_t epoch_ms = state.params.epoch_ms;
  std::erase_if(c.recent_faults, [&](const Fault& f) {
    // Saturates so that a very late fault time does not wrap and expire at once.
    const uint64_t until = f.time_ms > UINT64_MAX - epoch_ms ? UINT64_MAX : f.time_ms + epoch_ms;
    return until <= now;
  });

  // 4. Epoch boundary.
  const uint64_t since = now > state.genesis_time_ms ? now - state.genesis_time_ms : 0;
  const uint64_t e = since / std::max<uint64_t>(epoch_ms, 1);
  if (e > c.epoch) {
    // Advanced even when no validator is eligible, so the selection is next tried in a later epoch
    // and not at every block.
    c.epoch = e;
    std::vector<ActiveValidator> next = state::next_active_set(state);
    if (!next.empty()) {
      c.epoch_seed = state.last_block_hash;
      c.schedule = state::build_schedule(next, c.epoch_seed);
      c.active = std::move(next);
    } else {
      log_line(LogLevel::error, "epoch {}: no eligible validator; keeping the current set and schedule", e);
    }
  }

  // 5. Refresh the weights.
  std::vector<ActiveValidator> refreshed = state::refresh_active(state);
  if (refreshed != c.active) {
    if (!refreshed.empty()) {
      // Reuses the epoch's seed, so within an epoch the schedule changes only with the refreshed
      // set.
      c.schedule = state::build_schedule(refreshed, c.epoch_seed);
      c.active = std::move(refreshed);
    } else {
      log_line(LogLevel::warn, "no active validator has stake left; keeping the set until the epoch ends");
    }
  }

  // 6. Punishments older than the evidence window.
  const uint64_t window = evidence_window(state.params);
  std::erase_if(c.punished, [&](const Punished& p) {
    const uint64_t h = p.height;
    // The same sum as the age limit in check_evidence: with a window of 100, a punishment at
    // height 50 is dropped at block 150.
    const uint64_t until = h > UINT64_MAX - window ? UINT64_MAX : h + window;
    return until <= header.height;
  });
}

}  // namespace qvl::exec
