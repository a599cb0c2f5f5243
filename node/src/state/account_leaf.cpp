#include "state/account_leaf.h"

namespace qvl {
namespace {

// balance, nonce, the key's and safety's presence bytes, last active, window
// start, window spent, the vesting's and name's presence bytes.
constexpr size_t kBareLeafBytes = 8 + 8 + 1 + 1 + 8 + 8 + 8 + 1 + 1;
static_assert(kBareLeafBytes == 44, "the bare leaf length that account_leaf.h states");

}  // namespace

Bytes account_leaf_bytes(const types::Account& a) {
  Enc e;
  e.reserve(kBareLeafBytes).u64(a.balance).u64(a.nonce);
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
