// The light client's reader of a hash time-locked contract: the value bytes
// of tree 11 (the ledger's Htlc::leaf_bytes) read back, and the proof that a
// contract is open under its id, against the state root of a header the
// client accepted.
//
// A contract lives in tree 11 from its lock until it is claimed or refunded;
// a settled contract is absent, so an absence proof says "not open" and
// nothing about how it ended. The decoder trusts no length beyond the input
// (a leaf is exactly 130 bytes). Pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>

#include "crypto/address.h"
#include "json/hex.h"
#include "json/record.h"
#include "smt/proof.h"
#include "types/json_forms.h"
#include "util/bytes.h"
#include "util/result.h"

namespace qvl::light {

// An open contract: sender, recipient, amount (units), the SHA-256 hash
// lock, its timeout and creation time (chain ms) and creation height.
struct HtlcState {
  Address sender;
  Address recipient;
  uint64_t amount = 0;
  Hash hash_sha256{};
  uint64_t timeout_ms = 0;
  uint64_t created_ms = 0;
  uint64_t created_height = 0;

  bool operator==(const HtlcState&) const = default;

  // Dec's refusals ("encoding ends early"), then "trailing bytes in
  // encoding".
  static Result<HtlcState> decode(ByteView leaf);
};

// Every member, in this order; addresses as 66 hex, the hash as 64 hex.
constexpr auto json_codec(HtlcState*) {
  using namespace json;
  using H = HtlcState;
  return record<H>("HtlcState", field("sender", &H::sender), field("recipient", &H::recipient),
                   field("amount", &H::amount), field("hash_sha256", &H::hash_sha256, json::hex32),
                   field("timeout_ms", &H::timeout_ms), field("created_ms", &H::created_ms),
                   field("created_height", &H::created_height));
}

// The open contract `id`, or nullopt when the proof shows that no contract
// is open under it: "wrong kind of proof" (not one step in tree 11), "the
// proof is for another key", then verify_state_proof's and decode's
// refusals.
Result<std::optional<HtlcState>> verify_htlc_proof(const Hash& state_root, uint64_t id, const StateProof& proof);

}  // namespace qvl::light
