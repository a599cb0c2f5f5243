// BlockHeader: the fixed-shape summary of one block, and the block hash.
//
// Seventeen fields bind a block to its chain and genesis, give its height,
// time and proposer, commit to its body (five roots, computed by Block), to
// the ledger state after it and to the validator sets before and after it,
// and keep one reserved byte string (`proof`, empty in every header the
// system builds). The block hash, BlockHeader::hash, identifies a block
// everywhere: parent links, votes, proposals and commits name blocks by it.
// It is recomputed from the fields on every call (nothing is cached).
//
// The record checks nothing; whether a header fits its block and chain is
// block validation's.
//
// JSON: an object of all seventeen members in declaration order ("proof"
// always written, "" when empty; may be left out on input), or the array of
// the values (17, or 16 without `proof`). A plain value; every function here
// is pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "crypto/address.h"
#include "json/record.h"
#include "types/json_forms.h"
#include "util/bytes.h"

namespace qvl::types {

struct BlockHeader {
  uint32_t version = 2;
  uint32_t app_version = 1;
  std::string chain_id;
  Hash genesis_hash{};
  uint64_t height = 0;
  Hash parent_hash{};
  uint64_t timestamp_ms = 0;
  Address proposer;
  Hash tx_root{};
  Hash witness_root{};
  Hash evidence_root{};
  Hash state_root{};
  Hash validators_hash{};
  Hash next_validators_hash{};
  Hash last_commit_hash{};  // 32 zero bytes when the block carries no last commit
  Hash late_commits_root{};
  Bytes proof;

  // SHA3-256 of "QVL-HDR-v2" and every field in declaration order (integers
  // big-endian, chain id and proof length-prefixed, hashes and proposer raw):
  // 395 + c + p bytes for a chain id of c and a proof of p bytes.
  Hash hash() const;
  // The bytes that hash() hashes.
  Bytes hash_input() const;

  bool operator==(const BlockHeader&) const = default;
};

constexpr auto block_header_record() {
  using namespace json;
  using H = BlockHeader;
  return record<H>("BlockHeader",  //
                   field("version", &H::version), field("app_version", &H::app_version),
                   field("chain_id", &H::chain_id), field("genesis_hash", &H::genesis_hash, json::hex32),
                   field("height", &H::height), field("parent_hash", &H::parent_hash, json::hex32),
                   field("timestamp_ms", &H::timestamp_ms), field("proposer", &H::proposer),
                   field("tx_root", &H::tx_root, json::hex32),
                   field("witness_root", &H::witness_root, json::hex32),
                   field("evidence_root", &H::evidence_root, json::hex32),
                   field("state_root", &H::state_root, json::hex32),
                   field("validators_hash", &H::validators_hash, json::hex32),
                   field("next_validators_hash", &H::next_validators_hash, json::hex32),
                   field("last_commit_hash", &H::last_commit_hash, json::hex32),
                   field("late_commits_root", &H::late_commits_root, json::hex32),
                   field("proof", &H::proof, json::hexbytes, or_default));
}

// The JSON codec of BlockHeader: the record above, instantiated once in
// header.cpp rather than in every unit that reads or writes a record holding
// a header (blocks, proposals, peer messages, stored blocks).
struct BlockHeaderCodec {
  using value_type = BlockHeader;
  Status read(json::Reader& r, BlockHeader& out) const;
  void write(json::Writer& w, const BlockHeader& h) const;
};
constexpr BlockHeaderCodec json_codec(BlockHeader*) { return {}; }

}  // namespace qvl::types
