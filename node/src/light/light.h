// The light client: follows a chain from one header the user trusts (a
// checkpoint) without trusting the node that serves it. A newer header is
// accepted only when validators holding more than two thirds of its own
// set's weight signed its commit and, when it skips ahead, more than two
// thirds of the weight of the set that the trusted header named as next.
//
// The trusted state is a small record that the caller keeps and passes
// back; nothing here holds state between calls. Every refusal is one
// plain-English message that changes nothing. Only a message that begins
// with "need-bisection" is meant for a program: it asks for a header between
// the two heights first and says nothing bad of the node. Every other
// refusal means the data does not prove what it claims.
//
// Pure and thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "json/hex.h"
#include "json/record.h"
#include "smt/proof.h"
#include "types/commit.h"
#include "types/header.h"
#include "types/validator_set.h"
#include "util/bytes.h"
#include "util/result.h"

namespace qvl::light {

// Clock difference tolerated between a header's time and the caller's.
inline constexpr uint64_t kMaxClockDriftMs = 10'000;

// The last header accepted: its chain, height, hash and time, and the set
// that it names as the next one (the set expected to sign the header after
// it). JSON: the six members in this order; hex read in either case and
// written in lowercase; unknown members ignored, missing ones refused.
struct Trusted {
  std::string chain_id;
  Hash genesis_hash{};
  uint64_t height = 0;
  Hash hash{};
  uint64_t time_ms = 0;
  std::vector<types::ValidatorEntry> next_validators;

  bool operator==(const Trusted&) const = default;
};

constexpr auto json_codec(Trusted*) {
  using namespace json;
  return record<Trusted>("Trusted", field("chain_id", &Trusted::chain_id),
                         field("genesis_hash", &Trusted::genesis_hash, json::hex32),
                         field("height", &Trusted::height), field("hash", &Trusted::hash, json::hex32),
                         field("time_ms", &Trusted::time_ms),
                         field("next_validators", &Trusted::next_validators));
}

// A set checked against the hash a header names for it, in order: "empty
// validator set", "validator set does not match the header", then per entry
// "validator key has the wrong length", "validator address does not match
// its key", "duplicate validator in set".
Status check_set(std::span<const types::ValidatorEntry> list, const Hash& expected_hash);

// Trusts `header` because its hash is the checkpoint's ("header does not
// match the trusted checkpoint hash"); `next_validators` must be the set it
// names as next (check_set). Neither its own set nor a commit is looked at.
Result<Trusted> init(const types::BlockHeader& header, const Hash& expected_hash,
                     std::span<const types::ValidatorEntry> next_validators);

// The trust rule: `header` newer than `trusted`, signed by more than two
// thirds of `validators` (the set its validators_hash names) through
// `commit`, and either the next block with the expected set or a skip that
// the trusted next set still signed by more than two thirds of its weight;
// `next_validators` is the set the header names as next. The state it
// returns replaces `trusted`. Messages in check order in light.cpp.
Result<Trusted> verify(const Trusted& trusted, const types::BlockHeader& header, const types::Commit& commit,
                       std::span<const types::ValidatorEntry> validators,
                       std::span<const types::ValidatorEntry> next_validators, uint64_t now_ms,
                       uint64_t trusting_period_ms);

// A proof belongs to `header`: "the proof is for another block" (height or
// block hash), "the proof is for another state root".
Status check_proof_header(const types::BlockHeader& header, const StateProof& proof);

}  // namespace qvl::light
