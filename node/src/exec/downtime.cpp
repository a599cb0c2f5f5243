/*
 * Advances the window of each member of the previous set by one block and, when a window closes,
 * judges it and resets both counters in the same pass.
 */
#include "exec/downtime.h"

#include <algorithm>

#include "exec/block_log.h"
#include "exec/evidence.h"
#include "util/checked.h"

namespace qvl::exec {

Status count_downtime(State& state, std::span<const ActiveValidator> prev_active) {
  // A configured window of 0 acts as a window of one block.
  const uint64_t w = std::max<uint64_t>(state.params.downtime_window, 1);
  for (const ActiveValidator& m : prev_active) {
    ValidatorInfo* v = state.content.validators.get_mut(m.address);
    if (v == nullptr) continue;
    v->window_expected = must_add<uint64_t>(v->window_expected, 1);
    if (v->window_expected < w) continue;
    const uint64_t expected = v->window_expected;
    const uint64_t missed = expected > v->window_signed ? expected - v->window_signed : 0;
    v->window_expected = 0;
    v->window_signed = 0;
    // In a window of 100, 5 signatures leave 95 missed and 950,000 >= 950,000 jails; 6 signatures
    // do not.
    if (u128{missed} * 10'000 >= u128{expected} * kDowntimeMissBps && !v->jailed) {
      QVL_ASSIGN(const uint64_t amount, slash(state, m.address, 0, kDowntimeSlashBps, UINT64_MAX));
      // Looked up afresh because slash has modified the record through the map.
      ValidatorInfo& j = *state.content.validators.get_mut(m.address);
      j.jailed = true;
      j.downtime_jailed = true;
      log_line(LogLevel::warn, "validator {} jailed for downtime ({} of {} blocks missed); slashed {} units",
               m.address, missed, w, amount);
    }
  }
  drop_empty_unbondings(state);
  return {};
}

}  // namespace qvl::exec
