// The accounts tree's view of an Account: its leaf bytes (44 bytes bare; a
// key, safety settings, vesting (24) and a name (4 + length) add theirs,
// each optional member behind a presence byte) and its tracked amount, the
// balance.
#pragma once

#include "crypto/enc.h"
#include "smt/tree_value.h"
#include "types/account.h"

namespace qvl {

Bytes account_leaf_bytes(const types::Account& a);

template <>
struct TreeValue<types::Account> {
  static Bytes leaf_bytes(const types::Account& a) { return account_leaf_bytes(a); }
  static u128 tracked_amount(const types::Account& a) { return a.balance; }
};

}  // namespace qvl
