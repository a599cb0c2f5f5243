// The active validator set: who may join it, how weights are capped, how a
// new epoch's set follows the old one, and the set's weights for the
// current block.
//
// Weighted lists pair an address with a weight; "set order" is weight
// descending, then address ascending. Sums and products are taken in 128
// bits, and a weight that would pass 64 bits is held at the u64 maximum.
// Everything here is a pure function of the state it is given.
#pragma once

#include <cstdint>
#include <vector>

#include "crypto/address.h"
#include "json/codec.h"
#include "state/validator.h"
#include "types/json_forms.h"
#include "types/validator_set.h"
#include "util/bytes.h"

namespace qvl {
struct State;
}

namespace qvl::state {

// One candidate of a set with its weight. JSON: the array [address, weight].
struct WeightedValidator {
  Address address;
  uint64_t weight = 0;

  bool operator==(const WeightedValidator&) const = default;
};

constexpr auto json_codec(WeightedValidator*) {
  return json::positional(&WeightedValidator::address, &WeightedValidator::weight);
}

using Weighted = std::vector<WeightedValidator>;

// Every validator that may join the set, weight stake + delegated, in set
// order: not jailed, stake above 0, stake + delegated at least r_min, key
// never replaced, and no account key or the validator's own key.
Weighted eligible(const State& s);

// Caps the largest weights in place (kSmallSetCapBps for kWaterFillFrom to
// kLargeSetFrom - 1 entries, kLargeSetCapBps from kLargeSetFrom; fewer than
// kWaterFillFrom unchanged). Order is kept.
void water_fill(Weighted& list);

// Drops zero weights and sorts in set order.
std::vector<ActiveValidator> to_set(Weighted list);

// The set that follows `s.content.active`; the one place a set is chosen.
// With no set in force (the first state): the kMaxActiveValidators heaviest
// eligible validators, water-filled. Otherwise (a new epoch): displacement by
// newcomers more than 10 % heavier (kDisplacementBps) within a budget of
// kEpochChangeBudgetBps of the old total, water-filled, with the total growth
// limited to the same budget.
std::vector<ActiveValidator> next_active_set(const State& s);

// A member's weight for the current block: 0 without a usable validator,
// else min(stake + delegated, its epoch weight).
uint64_t capped_weight(const State& s, const ActiveValidator& member);

// `active` re-weighed by capped_weight, zero weights left out.
std::vector<ActiveValidator> refresh_active(const State& s);

// `active` with each member's algorithm and key.
std::vector<types::ValidatorEntry> validator_set(const State& s);
Hash validators_hash(const State& s);

}  // namespace qvl::state
