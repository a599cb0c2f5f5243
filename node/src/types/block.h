// Blocks and stripped blocks: the unit the chain agrees on, and the same
// block without the signatures of its transactions and commits.
//
// A Block is its header and the body the header commits to: transactions in
// execution order, the previous block's commit (absent in a block carrying
// none), equivocation evidence and late commits. Five header fields are
// values over the body, each recomputed here from the body alone:
//
//   tx_root            list root of Tx::id of each transaction
//   witness_root       list root of Tx::hash (witness hash) of each
//   evidence_root      list root of Evidence::hash of each piece
//   last_commit_hash   Commit::hash of the last commit, 32 zero bytes if none
//   late_commits_root  list root of Commit::hash of each late commit
//
// (the two transaction roots with the header's own genesis hash). An empty
// list gives the list root of no leaves, never zeros. The header's other
// fields are block application's to check, not this file's.
//
// Block::strip keeps every root recomputable: transactions lose `sig` and
// `sponsor_sig` (the id does not cover them), their witness hashes are kept
// in a list of their own, and commits become digests (whose hash is the
// commit's). A stripped block cannot prove the signatures, and reading one
// checks nothing: in particular its witness list may hold more or fewer
// entries than it has transactions, which StrippedBlock::check_roots refuses
// and StrippedBlock::witness_of reports as absent, never indexing past the
// end.
//
// JSON: members in declaration order; "last_commit" always written (null
// when absent; may be missing on input), "late_commits" written only when not
// empty (missing on input: empty). The array forms need the last commit's
// place (null for none): four elements at least for a Block, five for a
// StrippedBlock. A (round, block) pair (RoundBlock) is null or [round, block].
//
// Plain values that own everything they hold; every function here is pure
// and thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "json/record.h"
#include "types/commit.h"
#include "types/evidence.h"
#include "types/header.h"
#include "types/json_forms.h"
#include "types/tx.h"
#include "util/bytes.h"
#include "util/result.h"

namespace qvl::types {

// The five header values over a block's body, in header order.
struct BodyRoots {
  Hash tx_root{};
  Hash witness_root{};
  Hash evidence_root{};
  Hash last_commit_hash{};
  Hash late_commits_root{};

  bool operator==(const BodyRoots&) const = default;
};

struct StrippedBlock;
struct Block;

// The id and the witness hash of every transaction of one block, in block
// order, each computed exactly once (the witness hash from that id) with the
// block's own genesis hash: what the checks of one block would otherwise
// hash several times over. What it holds is exactly what recomputing gives
// for that block; the holder keeps it with the very block it was made from
// and drops it with that block (a changed block needs a new one).
class TxHashes {
 public:
  // The hashes of a transaction equal, field for field, to one whose hashes
  // are already known under this very genesis hash (a node's pooled copy):
  // equal fields are equal bytes, so they are the hashes recomputing gives.
  struct Known {
    Hash id{};
    Hash witness{};
  };
  using Lookup = std::function<std::optional<Known>(const Tx&)>;

  explicit TxHashes(const Block& block);
  // The same, taking the hashes of a transaction from `known` when it has
  // them; only when the block's genesis hash is `known_genesis`, the one
  // they were made under.
  TxHashes(const Block& block, const Hash& known_genesis, const Lookup& known);

  std::span<const Hash> ids() const { return ids_; }
  std::span<const Hash> witnesses() const { return witnesses_; }

  bool operator==(const TxHashes&) const = default;

 private:
  std::vector<Hash> ids_;
  std::vector<Hash> witnesses_;
};

struct Block {
  BlockHeader header;
  std::vector<Tx> txs;
  std::optional<Commit> last_commit;
  std::vector<Evidence> evidence;
  std::vector<Commit> late_commits;

  // Compares the five body values with the header in header order and
  // fails with the first mismatch: "bad tx root", "bad witness root", "bad
  // evidence root", "bad last commit hash" or "bad late commits root". The
  // transactions are hashed first, all together (TxHashes); each later value
  // is computed only once the ones before it matched.
  Status check_roots() const;
  // The same check with the transaction hashes of this block (TxHashes made
  // from it); the outcome and message are those of check_roots(). Hashes of
  // another length than the block's transactions are an internal fault.
  Status check_roots(const TxHashes& hashes) const;
  // The five values recomputed from the body; the header's are not read
  // (its genesis hash aside).
  BodyRoots roots() const;
  // The block without transaction and commit signatures; this block is left
  // unchanged and shares nothing with the result.
  StrippedBlock strip() const;

  static Hash compute_tx_root(const Hash& genesis_hash, std::span<const Tx> txs);
  static Hash compute_witness_root(const Hash& genesis_hash, std::span<const Tx> txs);
  static Hash compute_evidence_root(std::span<const Evidence> evidence);
  static Hash compute_late_commits_root(std::span<const Commit> commits);

  bool operator==(const Block&) const = default;
};

struct StrippedBlock {
  BlockHeader header;
  std::vector<Tx> txs;          // `sig` and `sponsor_sig` empty
  std::vector<Hash> witnesses;  // witness hash of each full transaction
  std::optional<CommitDigest> last_commit;
  std::vector<Evidence> evidence;  // whole, vote signatures included
  std::vector<CommitDigest> late_commits;

  // As Block::check_roots, from the stripped form: ids of the stripped
  // transactions, the stored witnesses (refused as "bad witness root" when
  // there is not exactly one per transaction), evidence hashes and the
  // digests' hashes.
  Status check_roots() const;
  // The five values from the stripped form; the witness root is the list
  // root of the witnesses as stored, however many there are.
  BodyRoots roots() const;
  // The stored witness hash of transaction i, or nullptr when the list has
  // none at that position.
  const Hash* witness_of(size_t i) const;

  bool operator==(const StrippedBlock&) const = default;
};

// A locked or valid block of the double-sign guard: absent, or a round with
// its block. JSON null or [round, block] ("a tuple of size 2").
using RoundBlock = std::optional<std::pair<uint32_t, Block>>;

constexpr auto block_record() {
  using namespace json;
  return record<Block>("Block",  //
                       field("header", &Block::header), field("txs", &Block::txs),
                       field("last_commit", &Block::last_commit, null_required_in_array),
                       field("evidence", &Block::evidence),
                       field("late_commits", &Block::late_commits, omit_when_empty));
}

constexpr auto stripped_block_record() {
  using namespace json;
  using S = StrippedBlock;
  return record<S>("StrippedBlock",  //
                   field("header", &S::header), field("txs", &S::txs),
                   field("witnesses", &S::witnesses, hash_list),
                   field("last_commit", &S::last_commit, null_required_in_array),
                   field("evidence", &S::evidence), field("late_commits", &S::late_commits, omit_when_empty));
}

// The JSON codecs of the two records above, instantiated once in block.cpp
// rather than in every unit that reads or writes a block (proposals, peer
// messages, stores, the HTTP API).
struct BlockCodec {
  using value_type = Block;
  Status read(json::Reader& r, Block& out) const;
  void write(json::Writer& w, const Block& b) const;
};
struct StrippedBlockCodec {
  using value_type = StrippedBlock;
  Status read(json::Reader& r, StrippedBlock& out) const;
  void write(json::Writer& w, const StrippedBlock& b) const;
};
constexpr BlockCodec json_codec(Block*) { return {}; }
constexpr StrippedBlockCodec json_codec(StrippedBlock*) { return {}; }

}  // namespace qvl::types
