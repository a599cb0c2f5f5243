// A map value that holds a map of its own, as a validator holds its
// delegations: the tests of nested maps (copies that share the inner map,
// flushes that reach it) use this one shape.
#pragma once

#include <cstdint>

#include "crypto/enc.h"
#include "smt/merkle_map.h"

namespace qvl::smttest {

struct Validator {
  uint64_t stake = 0;
  MerkleMap<Address, uint64_t, 100> delegators;
  Bytes leaf_bytes() const { return Enc().u64(stake).hash32(delegators.root()).finish(); }
  u128 tracked_amount() const { return stake; }
};

}  // namespace qvl::smttest
