#include "types/account.h"

#include "util/u128.h"

namespace qvl::types {

uint64_t Account::spendable(uint64_t now_ms) const {
  if (!vesting) return balance;
  const Vesting& v = *vesting;
  uint64_t locked = 0;
  if (v.duration_ms != 0) {  // a zero duration: fully vested (see the header)
    uint64_t elapsed = now_ms >= v.start_ms ? now_ms - v.start_ms : 0;
    if (elapsed > v.duration_ms) elapsed = v.duration_ms;
    // elapsed <= duration, so the quotient is at most total.
    const auto vested = static_cast<uint64_t>(u128{v.total} * elapsed / v.duration_ms);
    locked = v.total - vested;
  }
  return balance >= locked ? balance - locked : 0;
}

}  // namespace qvl::types
