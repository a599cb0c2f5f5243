// Commits: the certificate that finalises one block.
//
// CommitSig is one validator's precommit signature inside a commit; Commit is
// the certificate (height, round, block hash, signatures in the order its
// builder placed them); CommitDigest is a commit with its signatures folded
// into one list root, the form stripped blocks keep. The digest holds every
// input of the commit hash, so CommitDigest::hash of a commit's digest equals
// Commit::hash.
//
// Nothing here sorts signatures, merges duplicate signers, checks signature
// lengths or verifies a signature (commit verification belongs to execution
// and the light client). The order of `sigs` is part of the commit's identity.
//
// JSON: each record as an object of its members in declaration order, all
// required, or the array of their values. Plain values; every function here
// is pure and thread-safe.
#pragma once

#include <cstdint>
#include <vector>

#include "crypto/address.h"
#include "json/record.h"
#include "types/json_forms.h"
#include "util/bytes.h"

namespace qvl::types {

struct CommitSig {
  Address validator;
  Bytes sig;  // over the vote sign bytes of a precommit for the commit's block

  bool operator==(const CommitSig&) const = default;
};

struct CommitDigest {
  uint64_t height = 0;
  uint32_t round = 0;
  Hash block_hash{};
  std::vector<Address> signers;  // the validator of each signature, in order
  Hash sigs_root{};              // list root over SHA3-256 of each signature

  // SHA3-256 of "QVL-COMMIT", height, round, block hash, the signers as an
  // address list and the signature root: 90 + 33 × signers bytes.
  Hash hash() const;
  // The bytes that hash() hashes.
  Bytes hash_input() const;

  bool operator==(const CommitDigest&) const = default;
};

struct Commit {
  uint64_t height = 0;
  uint32_t round = 0;
  Hash block_hash{};  // BlockHeader::hash of the committed block
  std::vector<CommitSig> sigs;

  CommitDigest digest() const;
  // digest().hash(), computed without building the digest.
  Hash hash() const;
  // digest().hash_input().
  Bytes hash_input() const;

  bool operator==(const Commit&) const = default;
};

// The JSON codecs of the three records: each is its record below,
// instantiated once in commit.cpp rather than in every unit that reads or
// writes a record holding a commit (blocks, stored blocks, peer messages).
struct CommitSigCodec {
  using value_type = CommitSig;
  Status read(json::Reader& r, CommitSig& out) const;
  void write(json::Writer& w, const CommitSig& s) const;
};
struct CommitDigestCodec {
  using value_type = CommitDigest;
  Status read(json::Reader& r, CommitDigest& out) const;
  void write(json::Writer& w, const CommitDigest& d) const;
};
struct CommitCodec {
  using value_type = Commit;
  Status read(json::Reader& r, Commit& out) const;
  void write(json::Writer& w, const Commit& c) const;
};
constexpr CommitSigCodec json_codec(CommitSig*) { return {}; }
constexpr CommitDigestCodec json_codec(CommitDigest*) { return {}; }
constexpr CommitCodec json_codec(Commit*) { return {}; }

constexpr auto commit_sig_record() {
  using namespace json;
  return record<CommitSig>("CommitSig",  //
                           field("validator", &CommitSig::validator),
                           field("sig", &CommitSig::sig, json::hexbytes));
}

constexpr auto commit_digest_record() {
  using namespace json;
  return record<CommitDigest>("CommitDigest",  //
                              field("height", &CommitDigest::height), field("round", &CommitDigest::round),
                              field("block_hash", &CommitDigest::block_hash, json::hex32),
                              field("signers", &CommitDigest::signers),
                              field("sigs_root", &CommitDigest::sigs_root, json::hex32));
}

constexpr auto commit_record() {
  using namespace json;
  return record<Commit>("Commit",  //
                        field("height", &Commit::height), field("round", &Commit::round),
                        field("block_hash", &Commit::block_hash, json::hex32), field("sigs", &Commit::sigs));
}

}  // namespace qvl::types
