// Evidence: two votes by one validator that contradict each other, the proof
// of equivocation that blocks carry and the ledger punishes.
//
// The record enforces nothing about its votes (same validator, height, round
// and type, different blocks: the ledger checks that), and their order carries
// no meaning: Evidence::hash is the same with the two exchanged. The hash
// covers both signatures. A block's evidence root is the list root of the
// hashes of its evidence in block order.
//
// JSON: {"vote_a","vote_b"}, both required, or the array [vote_a, vote_b].
// A plain value; every function here is pure and thread-safe.
#pragma once

#include "json/record.h"
#include "types/vote.h"
#include "util/bytes.h"

namespace qvl::types {

struct Evidence {
  Vote vote_a;
  Vote vote_b;

  // SHA3-256 of "QVL-EVID", then the Vote::enc of both votes, each with a u32
  // length, the byte-wise smaller (a prefix before its extension) first.
  Hash hash() const;

  bool operator==(const Evidence&) const = default;
};

constexpr auto evidence_record() {
  using namespace json;
  return record<Evidence>("Evidence",  //
                          field("vote_a", &Evidence::vote_a), field("vote_b", &Evidence::vote_b));
}

// The JSON codec of Evidence: the record above, instantiated once in
// evidence.cpp.
struct EvidenceCodec {
  using value_type = Evidence;
  Status read(json::Reader& r, Evidence& out) const;
  void write(json::Writer& w, const Evidence& e) const;
};
constexpr EvidenceCodec json_codec(Evidence*) { return {}; }

}  // namespace qvl::types
