// The proposer schedule of an epoch: a seeded shuffle, quotas by weight, a
// smooth weighted round-robin and a seeded rotation. Pure functions of the
// set and the seed.
#pragma once

#include <cstdint>
#include <vector>

#include "crypto/address.h"
#include "state/validator.h"
#include "util/bytes.h"

namespace qvl::state {

// The first 8 bytes (big-endian) of SHA3-256("QVL-SHUFFLE", seed, index).
uint64_t seeded(const Hash& seed, uint64_t index);

// Each member max(1, ⌊kScheduleSlots × weight ÷ total⌋) times in an order
// drawn from the seed; empty only for an empty set.
std::vector<Address> build_schedule(const std::vector<ActiveValidator>& active, const Hash& seed);

}  // namespace qvl::state
