// Operator checkpoints: statements about one block, signed by operators.
//
// Each operator signs a Statement naming a chain, its genesis, a height, the
// block's header hash, the validator set that follows it and its time. The
// signatures over one statement are gathered into one SignedCheckpoint;
// checkpoints.json is a JSON array of them, sorted by height, with at most
// one entry per chain and height. Anyone checks that list against a
// published OperatorSet (addresses and a strict-majority threshold) to find
// the newest block that enough operators vouched for.
//
// The four operations are pure: no file, no network, no clock. The command
// line reads and writes the files and prints.
//
// JSON: records in declaration order; readers take members in any order,
// skip unknown ones, refuse repeated and missing ones, and also take each
// record as an array of its values. Hashes are 64 hex characters (either
// case when read), keys and signatures hex of any even length, addresses 66
// hex characters, algorithms by their JSON names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/address.h"
#include "crypto/alg.h"
#include "crypto/keypair.h"
#include "json/json.h"
#include "types/json_forms.h"
#include "util/bytes.h"
#include "util/result.h"

namespace qvl::checkpoint {

// The block that operators vouch for.
struct Statement {
  std::string chain_id;
  Hash genesis_hash{};
  uint64_t height = 0;
  Hash block_hash{};  // the hash of the block's header
  Hash next_validators_hash{};
  uint64_t time_ms = 0;  // the header's timestamp_ms

  bool operator==(const Statement&) const = default;

  // The bytes that are signed, as they are (not hashed first): the tag
  // "QVL-CHECKPOINT", chain_id with a u32 length, genesis_hash, height,
  // block_hash, next_validators_hash, time_ms; integers big-endian.
  // 130 + the chain id's length bytes.
  Bytes sign_bytes() const;
};

// One operator's signature over a statement.
struct OperatorSig {
  Address operator_;  // JSON "operator"
  Alg alg;
  Bytes pubkey;
  Bytes sig;

  bool operator==(const OperatorSig&) const = default;
};

struct SignedCheckpoint {
  Statement statement;
  std::vector<OperatorSig> sigs;  // in the order gathered; may be empty

  bool operator==(const SignedCheckpoint&) const = default;
};

// The published operators of a chain. Read as written; verify() judges it.
struct OperatorSet {
  std::string chain_id;
  Hash genesis_hash{};
  std::vector<Address> operators;
  uint64_t threshold = 0;

  bool operator==(const OperatorSet&) const = default;
};

// The operator's signature over the statement; the caller wraps it into a
// new SignedCheckpoint. Fails only as KeyPair::sign fails, unchanged.
Result<OperatorSig> sign(const KeyPair& key, const Statement& statement);

// Merges one signed checkpoint into the list. An entry with an equal
// statement gains the new signatures of operators it does not have yet; a
// new statement is appended whole, unless the list already holds another
// statement of the same chain and height: "CONFLICT: a different block was
// already signed at height {}; investigate before publishing". The result is
// stably sorted by height. No signature is checked here.
Result<std::vector<SignedCheckpoint>> merge(std::vector<SignedCheckpoint> list, SignedCheckpoint checkpoint);

// The number of distinct listed operators with a valid signature, when it
// reaches the threshold. The set is judged first (distinct operators, 1 <=
// threshold <= count, strict majority), then the chain and genesis;
// signatures that cannot count are skipped without a message.
Result<uint64_t> verify(const OperatorSet& set, const SignedCheckpoint& checkpoint);

// The entry of greatest height that verifies (the last of equals), or
// nullptr. Points into `list`.
const SignedCheckpoint* best(const OperatorSet& set, const std::vector<SignedCheckpoint>& list);

}  // namespace qvl::checkpoint

namespace qvl::checkpoint {

constexpr auto json_codec(Statement*) {
  using namespace json;
  using S = Statement;
  return record<S>(
      "Statement", field("chain_id", &S::chain_id), field("genesis_hash", &S::genesis_hash, json::hex32),
      field("height", &S::height), field("block_hash", &S::block_hash, json::hex32),
      field("next_validators_hash", &S::next_validators_hash, json::hex32), field("time_ms", &S::time_ms));
}

constexpr auto json_codec(OperatorSig*) {
  using namespace json;
  using S = OperatorSig;
  return record<S>("OperatorSig", field("operator", &S::operator_), field("alg", &S::alg),
                   field("pubkey", &S::pubkey, json::hexbytes), field("sig", &S::sig, json::hexbytes));
}

constexpr auto json_codec(SignedCheckpoint*) {
  using namespace json;
  using S = SignedCheckpoint;
  return record<S>("SignedCheckpoint", field("statement", &S::statement), field("sigs", &S::sigs));
}

constexpr auto json_codec(OperatorSet*) {
  using namespace json;
  using S = OperatorSet;
  return record<S>("OperatorSet", field("chain_id", &S::chain_id),
                   field("genesis_hash", &S::genesis_hash, json::hex32), field("operators", &S::operators),
                   field("threshold", &S::threshold));
}

}  // namespace qvl::checkpoint
