// Vesting: a linear unlocking schedule over part of an account's balance.
//
// `total` units are part of the balance and locked at `start_ms`; they unlock
// linearly over `duration_ms` (Account::spendable). Schedules come only from
// the genesis file, whose validation refuses a zero duration. No canonical
// encoding of its own: the ledger state encodes it within the account.
#pragma once

#include <cstdint>

#include "json/record.h"

namespace qvl::types {

struct Vesting {
  uint64_t total = 0;
  uint64_t start_ms = 0;
  uint64_t duration_ms = 0;

  bool operator==(const Vesting&) const = default;
};

constexpr auto json_codec(Vesting*) {
  using namespace json;
  return record<Vesting>("Vesting", field("total", &Vesting::total), field("start_ms", &Vesting::start_ms),
                         field("duration_ms", &Vesting::duration_ms));
}

}  // namespace qvl::types
