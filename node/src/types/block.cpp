/*
 * Recomputes the values a header states about its block's body and compares them, for full and
 * stripped blocks alike. Each list is reduced to one hash per element, in list order, and folded
 * by crypto::list_root, so a commit digest or a stored witness hash can stand in for the full
 * element. TxHashes gathers the transaction hashes up front for check_roots, while roots() and the
 * compute functions hash anew on each call.
 */
#include "types/block.h"

#include <fmt/format.h>

#include "crypto/merkle.h"
#include "util/fault.h"

namespace qvl::types {
namespace {

// The list root of f(element) over a list, in list order.
template <typename T, typename F>
Hash root_of(std::span<const T> items, F leaf) {
  std::vector<Hash> leaves;
  leaves.reserve(items.size());
  for (const T& x : items) leaves.push_back(leaf(x));
  return crypto::list_root(leaves);
}

// Takes a Commit or a CommitDigest: both hash to the same value for one commit, so full and
// stripped blocks agree here.
template <typename C>
Hash commit_hash_or_zero(const std::optional<C>& c) {
  return c ? c->hash() : Hash{};
}

}  // namespace

// The empty Lookup tests false, so the zero genesis hash is not compared with anything and every
// transaction is hashed.
TxHashes::TxHashes(const Block& block) : TxHashes(block, Hash{}, Lookup()) {}

TxHashes::TxHashes(const Block& block, const Hash& known_genesis, const Lookup& known) {
  const Hash& g = block.header.genesis_hash;
  // Both hashes depend on the genesis hash, so entries made under another one must not be used.
  const bool use_known = known && g == known_genesis;
  ids_.resize(block.txs.size());
  witnesses_.resize(block.txs.size());
  // The others are hashed together, four at a time.
  std::vector<const Tx*> rest;
  // at[k] is the block position of rest[k]. With three transactions of which only the second is
  // known, rest points to the first and third and at is {0, 2}.
  std::vector<size_t> at;
  for (size_t i = 0; i < block.txs.size(); ++i) {
    if (use_known)
      if (std::optional<Known> k = known(block.txs[i])) {
        ids_[i] = k->id;
        witnesses_[i] = k->witness;
        continue;
      }
    rest.push_back(&block.txs[i]);
    at.push_back(i);
  }
  std::vector<Hash> ids(rest.size()), witnesses(rest.size());
  Tx::hash_all(std::span<const Tx* const>(rest), g, ids, witnesses);
  // Puts each result back in block order: with at = {0, 2}, ids[1] goes to ids_[2], and slot 1
  // keeps what the lookup gave.
  for (size_t k = 0; k < rest.size(); ++k) {
    ids_[at[k]] = ids[k];
    witnesses_[at[k]] = witnesses[k];
  }
}

Hash Block::compute_tx_root(const Hash& genesis_hash, std::span<const Tx> txs) {
  return root_of(txs, [&](const Tx& tx) { return tx.id(genesis_hash); });
}

Hash Block::compute_witness_root(const Hash& genesis_hash, std::span<const Tx> txs) {
  return root_of(txs, [&](const Tx& tx) { return tx.hash(genesis_hash); });
}

Hash Block::compute_evidence_root(std::span<const Evidence> evidence) {
  return root_of(evidence, [](const Evidence& e) { return e.hash(); });
}

Hash Block::compute_late_commits_root(std::span<const Commit> commits) {
  return root_of(commits, [](const Commit& c) { return c.hash(); });
}

Status Block::check_roots() const { return check_roots(TxHashes(*this)); }

Status Block::check_roots(const TxHashes& hashes) const {
  // A wrong count is a caller's mistake, not a bad block, hence a fault instead of an Error. Only
  // the counts are compared, so the caller must pass hashes made from this very block.
  if (hashes.ids().size() != txs.size() || hashes.witnesses().size() != txs.size())
    fault(fmt::format("transaction hashes of another block: {} for {} transactions", hashes.ids().size(),
                      txs.size()));
  if (crypto::list_root(hashes.ids()) != header.tx_root) return Error("bad tx root");
  if (crypto::list_root(hashes.witnesses()) != header.witness_root) return Error("bad witness root");
  if (compute_evidence_root(evidence) != header.evidence_root) return Error("bad evidence root");
  if (commit_hash_or_zero(last_commit) != header.last_commit_hash) return Error("bad last commit hash");
  if (compute_late_commits_root(late_commits) != header.late_commits_root)
    return Error("bad late commits root");
  return {};
}

BodyRoots Block::roots() const {
  const Hash& g = header.genesis_hash;
  return {compute_tx_root(g, txs), compute_witness_root(g, txs), compute_evidence_root(evidence),
          commit_hash_or_zero(last_commit), compute_late_commits_root(late_commits)};
}

StrippedBlock Block::strip() const {
  StrippedBlock s;
  s.header = header;
  s.txs.reserve(txs.size());
  s.witnesses.reserve(txs.size());
  for (const Tx& tx : txs) {
    // Taken from the full transaction, because the witness hash cannot be recomputed once the
    // signatures are gone.
    s.witnesses.push_back(tx.hash(header.genesis_hash));
    // Copies the transaction first and empties the signatures in the copy, which leaves this block
    // untouched.
    Tx& t = s.txs.emplace_back(tx);
    t.sig = Bytes();
    t.sponsor_sig = Bytes();
  }
  if (last_commit) s.last_commit = last_commit->digest();
  s.evidence = evidence;
  s.late_commits.reserve(late_commits.size());
  for (const Commit& c : late_commits) s.late_commits.push_back(c.digest());
  return s;
}

namespace {

// Stripped counterpart of compute_late_commits_root: the leaves are equal, so the root is too.
Hash digests_root(std::span<const CommitDigest> digests) {
  return root_of(digests, [](const CommitDigest& d) { return d.hash(); });
}

}  // namespace

Status StrippedBlock::check_roots() const {
  if (Block::compute_tx_root(header.genesis_hash, txs) != header.tx_root) return Error("bad tx root");
  // The root ties the list to the header and the count ties it to the transactions. Three
  // witnesses for two transactions are refused even if their root matches.
  if (witnesses.size() != txs.size() || crypto::list_root(witnesses) != header.witness_root)
    return Error("bad witness root");
  if (Block::compute_evidence_root(evidence) != header.evidence_root) return Error("bad evidence root");
  if (commit_hash_or_zero(last_commit) != header.last_commit_hash) return Error("bad last commit hash");
  if (digests_root(late_commits) != header.late_commits_root) return Error("bad late commits root");
  return {};
}

BodyRoots StrippedBlock::roots() const {
  return {Block::compute_tx_root(header.genesis_hash, txs), crypto::list_root(witnesses),
          Block::compute_evidence_root(evidence), commit_hash_or_zero(last_commit),
          digests_root(late_commits)};
}

// The pointer refers into `witnesses`, so it is valid only while that vector is alive and
// unchanged.
const Hash* StrippedBlock::witness_of(size_t i) const {
  return i < witnesses.size() ? &witnesses[i] : nullptr;
}

// Neither codec here calls check_roots, so a block that parses must still be checked against its
// header.
Status BlockCodec::read(json::Reader& r, Block& out) const { return block_record().read(r, out); }
void BlockCodec::write(json::Writer& w, const Block& b) const { block_record().write(w, b); }

Status StrippedBlockCodec::read(json::Reader& r, StrippedBlock& out) const {
  return stripped_block_record().read(r, out);
}
void StrippedBlockCodec::write(json::Writer& w, const StrippedBlock& b) const {
  stripped_block_record().write(w, b);
}

}  // namespace qvl::types
