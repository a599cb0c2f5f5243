// Account: the ledger's record of one account.
//
// The ledger keeps one per Address; the default Account (all counters 0,
// nothing optional set) is what it creates for an address it credits for the
// first time. `key` arrives with the account's first transaction (or a
// completed recovery); `safety` when settings are first set; `vesting` only
// from the genesis file (its `total` is part of `balance`); `name` through a
// name registration, which applies validate_name (name.h) first.
//
// The record's leaf bytes in the accounts tree belong to the ledger state.
// Its JSON form (the snapshot keys accounts by address) writes `key`,
// `safety` and `vesting` as null when absent and leaves `name` out; the
// reader applies no value rules (a bad name or a zero vesting duration read
// unchanged).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/record.h"
#include "types/account_key.h"
#include "types/safety.h"
#include "types/vesting.h"

namespace qvl::types {

struct Account {
  uint64_t balance = 0;  // units, including those still locked by vesting
  uint64_t nonce = 0;    // transactions sent; the next one must carry it
  std::optional<AccountKey> key;
  std::optional<Safety> safety;
  uint64_t last_active_ms = 0;   // block time of the last own transaction
  uint64_t window_start_ms = 0;  // when window_spent was last brought up to date
  uint64_t window_spent = 0;     // counted against the vault's daily allowance
  std::optional<Vesting> vesting;
  std::optional<std::string> name;

  bool operator==(const Account&) const = default;

  // The units of `balance` that may be spent at `now_ms`: the balance less
  // what the vesting schedule still locks, never below 0. The vested part is
  // total * elapsed / duration in 128-bit arithmetic, truncated (so the
  // rounding favours the locked part). A schedule with a zero duration
  // cannot come from a validated genesis; should one be read anyway it
  // counts as fully vested, never as a division by zero.
  uint64_t spendable(uint64_t now_ms) const;
};

// Object form: the five counters are required, the rest may be missing or
// null. Array form: the seven members up to `window_spent` (null for no key
// or safety), then optionally `vesting` and `name`.
constexpr auto json_codec(Account*) {
  using namespace json;
  return record<Account>("Account", field("balance", &Account::balance), field("nonce", &Account::nonce),
                         field("key", &Account::key, null_required_in_array),
                         field("safety", &Account::safety, null_required_in_array),
                         field("last_active_ms", &Account::last_active_ms),
                         field("window_start_ms", &Account::window_start_ms),
                         field("window_spent", &Account::window_spent), field("vesting", &Account::vesting),
                         field("name", &Account::name, omit_when_absent));
}

}  // namespace qvl::types
