// Recovery records: Recovery (a guardian recovery under way, tree 8, keyed by
// the account) and RecoveryCooldown (the guardians a cancel key stopped and
// until when, tree 9). Neither holds coins (tracked amount 0).
//
// JSON: a Recovery always writes `execute_at_ms`, null when absent; the
// address sets are arrays read in any order with repeats merged and written
// ascending.
#pragma once

#include <cstdint>
#include <optional>
#include <set>

#include "crypto/address.h"
#include "crypto/enc.h"
#include "json/json.h"
#include "types/account_key.h"
#include "util/bytes.h"

namespace qvl {

struct Recovery {
  types::AccountKey new_key;
  std::set<Address> approvals;            // guardians that approved, ascending
  std::optional<uint64_t> execute_at_ms;  // set once the threshold is reached

  bool operator==(const Recovery&) const = default;
  Bytes leaf_bytes() const {
    Enc e;
    new_key.enc(e);
    e.addrs(approvals).opt_u64(execute_at_ms);
    return e.finish();
  }
};

constexpr auto json_codec(Recovery*) {
  using namespace json;
  return record<Recovery>("Recovery", field("new_key", &Recovery::new_key),
                          field("approvals", &Recovery::approvals),
                          field("execute_at_ms", &Recovery::execute_at_ms));
}

struct RecoveryCooldown {
  uint64_t until_ms = 0;
  std::set<Address> guardians;

  bool operator==(const RecoveryCooldown&) const = default;
  Bytes leaf_bytes() const {
    Enc e;
    e.u64(until_ms).addrs(guardians);
    return e.finish();
  }
};

constexpr auto json_codec(RecoveryCooldown*) {
  using namespace json;
  return record<RecoveryCooldown>("RecoveryCooldown", field("until_ms", &RecoveryCooldown::until_ms),
                                  field("guardians", &RecoveryCooldown::guardians));
}

// The HTTP account answer's `recovery_cooldown`: null, or the object above.
inline json::Value cooldown_value(const RecoveryCooldown* c) {
  return c ? json::to_value(*c) : json::Value();
}

}  // namespace qvl
