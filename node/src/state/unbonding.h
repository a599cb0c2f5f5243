// Unbonding: coin units on their way out of a validator's stake or a
// delegation, waiting out the unbonding period in the unbonding queue
// (tree 6). Tracked amount: `amount`. Leaf bytes: 58 bytes, 91 with a
// validator. JSON leaves out an absent `validator` and a zero
// `bonded_height`; a null `validator` reads as absent.
#pragma once

#include <cstdint>
#include <optional>

#include "crypto/address.h"
#include "crypto/enc.h"
#include "json/json.h"
#include "types/json_forms.h"
#include "util/bytes.h"
#include "util/u128.h"

namespace qvl {

struct Unbonding {
  Address address;                   // receives `amount` at release
  uint64_t amount = 0;               // still held back; reduced by slashing
  uint64_t release_ms = 0;           // released by the first block at or after it
  std::optional<Address> validator;  // the validator of a withdrawn delegation
  uint64_t bonded_height = 0;        // the withdrawn delegation's height; 0 for own stake

  // address, amount, release time, the validator's presence byte, bonded
  // height; a validator adds its address.
  static constexpr size_t kLeafFixedBytes = Address::kSize + 8 + 8 + 1 + 8;
  static_assert(kLeafFixedBytes == 58, "the leaf length stated above");

  bool operator==(const Unbonding&) const = default;
  Bytes leaf_bytes() const {
    Enc e;
    e.reserve(kLeafFixedBytes + (validator ? Address::kSize : 0))
        .addr(address)
        .u64(amount)
        .u64(release_ms)
        .opt_addr(validator)
        .u64(bonded_height);
    return e.finish();
  }
  u128 tracked_amount() const { return amount; }
};

constexpr auto json_codec(Unbonding*) {
  using namespace json;
  return record<Unbonding>("Unbonding", field("address", &Unbonding::address),
                           field("amount", &Unbonding::amount), field("release_ms", &Unbonding::release_ms),
                           field("validator", &Unbonding::validator, omit_when_absent),
                           field("bonded_height", &Unbonding::bonded_height, omit_when_zero));
}

}  // namespace qvl
