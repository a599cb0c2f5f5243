#include "state/account_leaf.h"

namespace qvl {

Bytes account_leaf_bytes(const types::Account& a) {
  Enc e;
  e.reserve(64).u64(a.balance).u64(a.nonce);
  if (a.key) {
    e.u8(1).put(*a.key);
  } else {
    e.u8(0);
  }
  if (a.safety) {
    e.u8(1).put(*a.safety);
  } else {
    e.u8(0);
  }
  e.u64(a.last_active_ms).u64(a.window_start_ms).u64(a.window_spent);
  if (a.vesting) {
    e.u8(1).u64(a.vesting->total).u64(a.vesting->start_ms).u64(a.vesting->duration_ms);
  } else {
    e.u8(0);
  }
  if (a.name) {
    e.u8(1).str(*a.name);
  } else {
    e.u8(0);
  }
  return e.finish();
}

}  // namespace qvl
