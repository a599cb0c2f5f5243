// Vote: one validator's signed prevote or precommit for one height and round,
// naming one block by its block hash or no block at all.
//
// The validator signs vote_sign_bytes (chain id, genesis hash, type, height,
// round, block hash); its address is not among the signed bytes, so a vote is
// bound to its validator only by the key that verifies the signature. Vote::enc
// is the vote's canonical encoding without a tag (type, height, round, block
// hash, validator, signature); equivocation evidence hashes it. Neither checks
// anything: the signature length belongs to the validator's algorithm, which
// this record does not know.
//
// JSON: {"vtype","height","round","block_hash","validator","sig"}, all six
// required ("block_hash" may be null, never left out), or the array of the
// six values. A plain value; every function here is pure and thread-safe.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string_view>

#include "crypto/address.h"
#include "crypto/enc.h"
#include "json/record.h"
#include "types/json_forms.h"
#include "util/bytes.h"

namespace qvl::types {

// Ordered Prevote before Precommit (tallies and the ledger's set of punished
// equivocations sort by it). The code byte in signed and encoded bytes is 1
// or 2, not the enumerator's value.
enum class VoteType : uint8_t { Prevote = 0, Precommit = 1 };

constexpr uint8_t vote_type_code(VoteType t) { return static_cast<uint8_t>(t) + 1; }
// "Prevote" or "Precommit": what log lines print.
std::string_view debug_text(VoteType t);
std::ostream& operator<<(std::ostream& os, VoteType t);

// "prevote" or "precommit"; also {"prevote":null}.
constexpr auto json_codec(VoteType*) { return json::enumeration<VoteType>({"prevote", "precommit"}); }

// The exact bytes a validator signs for a vote: "QVL-VOTE", the chain id as
// a length-prefixed text, the genesis hash, the type's code byte, height,
// round, and the block hash as an optional hash. 58 + n bytes for no block,
// 90 + n otherwise (n = the chain id's UTF-8 length). Handed to
// KeyPair::sign and crypto::verify as the message, unhashed.
Bytes vote_sign_bytes(std::string_view chain_id, const Hash& genesis_hash, VoteType vtype, uint64_t height,
                      uint32_t round, const std::optional<Hash>& block_hash);

struct Vote {
  VoteType vtype = VoteType::Prevote;
  uint64_t height = 0;
  uint32_t round = 0;
  std::optional<Hash> block_hash;  // absent: a vote for no block
  Address validator;
  Bytes sig;

  // vote_sign_bytes of this vote's own fields.
  Bytes sign_bytes(std::string_view chain_id, const Hash& genesis_hash) const;
  // Appends code byte, height, round, opt block hash, validator and the
  // length-prefixed signature: 51 + s bytes for no block, 83 + s otherwise.
  Enc& enc(Enc& e) const;

  bool operator==(const Vote&) const = default;
};

constexpr auto vote_record() {
  using namespace json;
  return record<Vote>("Vote",                          //
                      field("vtype", &Vote::vtype),    //
                      field("height", &Vote::height),  //
                      field("round", &Vote::round),    //
                      field("block_hash", &Vote::block_hash, json::opt_hex32, required),
                      field("validator", &Vote::validator),  //
                      field("sig", &Vote::sig, json::hexbytes));
}

// The JSON codec of Vote: the record above, instantiated once in vote.cpp
// rather than in every unit that reads or writes votes (peer messages,
// evidence, the double-sign guard).
struct VoteCodec {
  using value_type = Vote;
  Status read(json::Reader& r, Vote& out) const;
  void write(json::Writer& w, const Vote& v) const;
};
constexpr VoteCodec json_codec(Vote*) { return {}; }

}  // namespace qvl::types

template <>
struct fmt::formatter<qvl::types::VoteType> : fmt::formatter<std::string_view> {
  auto format(qvl::types::VoteType t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(qvl::types::debug_text(t), ctx);
  }
};
