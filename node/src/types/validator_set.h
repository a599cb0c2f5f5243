// Validator sets: the validators that may sign commits at a height, each
// with its voting weight and consensus key.
//
// A set is an ordered list of ValidatorEntry, hashed and written entry by
// entry in the order given: nothing here sorts, merges or skips entries, or
// checks that an address derives from its key or a key suits its algorithm.
// Which validators form the set, their order and weights are the ledger
// state's. Block headers carry types::validators_hash of the sets before and
// after the block.
//
// JSON: an entry is {"address","weight","alg","pubkey"}, all required, or
// the array of the four values; a set is a bare array of entries. Plain
// values; every function here is pure and thread-safe.
#pragma once

#include <cstdint>
#include <span>

#include "crypto/address.h"
#include "crypto/alg.h"
#include "json/record.h"
#include "types/json_forms.h"
#include "util/bytes.h"

namespace qvl::types {

struct ValidatorEntry {
  Address address;
  uint64_t weight = 0;
  Alg alg = Alg::MlDsa44;  // algorithm of the consensus key
  Bytes pubkey;

  bool operator==(const ValidatorEntry&) const = default;
};

constexpr auto json_codec(ValidatorEntry*) {
  using namespace json;
  return record<ValidatorEntry>("ValidatorEntry",  //
                                field("address", &ValidatorEntry::address),
                                field("weight", &ValidatorEntry::weight), field("alg", &ValidatorEntry::alg),
                                field("pubkey", &ValidatorEntry::pubkey, json::hexbytes));
}

// SHA3-256 of "QVL-VALSET", the entry count (u32), then per entry its
// address, weight (u64), algorithm id byte and length-prefixed public key:
// 14 + Σ(46 + key length) bytes.
Hash validators_hash(std::span<const ValidatorEntry> set);
// The bytes that validators_hash hashes.
Bytes validators_hash_input(std::span<const ValidatorEntry> set);

}  // namespace qvl::types
