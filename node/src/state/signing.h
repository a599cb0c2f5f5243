// Consensus accountability records of the ledger content: SigningRecord (the
// signers of one recent block and the reward still to share among them),
// Fault (one recent equivocation penalty) and Punished (an equivocation
// already punished, an element of an ordered set).
//
// Canonical bytes (sections 2 and 3 of the state root): a signing record is
// 68 + 41 per set member + 33 per signer bytes, a fault 73, a punished entry
// 46 (its vote type as code byte 1 or 2). JSON: objects with every member
// required; `signed` is read in any order with repeats merged; a punished
// entry is the array [address, height, round, "prevote"|"precommit"].
#pragma once

#include <cstdint>
#include <set>
#include <tuple>
#include <vector>

#include "crypto/address.h"
#include "crypto/enc.h"
#include "json/json.h"
#include "state/validator.h"
#include "types/json_forms.h"
#include "types/vote.h"

namespace qvl {

struct SigningRecord {
  uint64_t height = 0;
  uint32_t round = 0;
  Hash block_hash{};
  uint64_t reward = 0;  // shared among the signers by weight
  uint64_t total = 0;   // the sum of the weights in `set`
  std::vector<ActiveValidator> set;
  std::set<Address> signed_;  // "signed": credited signers

  bool operator==(const SigningRecord&) const = default;
  Enc& enc(Enc& e) const {
    e.u64(height).u32(round).hash32(block_hash).u64(reward).u64(total);
    e.u32(static_cast<uint32_t>(set.size()));
    for (const ActiveValidator& a : set) e.put(a);
    return e.addrs(signed_);
  }
};

constexpr auto json_codec(SigningRecord*) {
  using namespace json;
  using S = SigningRecord;
  return record<S>("SigningRecord", field("height", &S::height), field("round", &S::round),
                   field("block_hash", &S::block_hash, json::hex32), field("reward", &S::reward),
                   field("total", &S::total), field("set", &S::set), field("signed", &S::signed_));
}

struct Fault {
  Address validator;
  uint64_t time_ms = 0;  // timestamp of the block that recorded it
  uint64_t height = 0;   // height of the conflicting votes
  uint64_t weight = 0;
  uint64_t total = 0;
  uint64_t bps = 0;  // slashing level reached

  bool operator==(const Fault&) const = default;
  Enc& enc(Enc& e) const {
    return e.addr(validator).u64(time_ms).u64(height).u64(weight).u64(total).u64(bps);
  }
};

constexpr auto json_codec(Fault*) {
  using namespace json;
  return record<Fault>("Fault", field("validator", &Fault::validator), field("time_ms", &Fault::time_ms),
                       field("height", &Fault::height), field("weight", &Fault::weight),
                       field("total", &Fault::total), field("bps", &Fault::bps));
}

// An equivocation already punished. The set orders entries by validator,
// then height, round and vote type (the order of the members).
struct Punished {
  Address validator;
  uint64_t height = 0;
  uint32_t round = 0;
  types::VoteType vote_type = types::VoteType::Prevote;

  bool operator==(const Punished&) const = default;
  friend bool operator<(const Punished& a, const Punished& b) {
    return std::tie(a.validator, a.height, a.round, a.vote_type) <
           std::tie(b.validator, b.height, b.round, b.vote_type);
  }
  Enc& enc(Enc& e) const { return e.addr(validator).u64(height).u32(round).u8(vote_type_code(vote_type)); }
};

constexpr auto json_codec(Punished*) {
  using P = Punished;
  return json::positional(&P::validator, &P::height, &P::round, &P::vote_type);
}

}  // namespace qvl
