/*
 * Builds the bytes a commit's hash covers, from the full commit or from its digest. Both go
 * through commit_input, which asks a callback for each signer, so the two forms give identical
 * bytes without a Commit having to build a digest. A Commit folds its signatures into the root on
 * each call, whereas a digest uses its stored root.
 */
#include "types/commit.h"

#include "crypto/enc.h"
#include "crypto/hash.h"
#include "crypto/merkle.h"
#include "crypto/tags.h"

namespace qvl::types {
namespace {

// Each signature becomes a leaf of fixed size whatever its length, and the leaves keep the order
// of `sigs`.
Hash sigs_root(const std::vector<CommitSig>& sigs) {
  std::vector<Hash> leaves;
  leaves.reserve(sigs.size());
  for (const auto& s : sigs) leaves.push_back(crypto::sha3(s.sig));
  return crypto::list_root(leaves);
}

// The hash input but for the signers: height, round, block hash, signer
// count, signature root.
constexpr size_t kCommitFixedBytes = 8 + 4 + kHashSize + 4 + kHashSize;
// 80 fixed bytes (8 + 4 + 32 + 4 + 32) plus the 10 of the tag.
static_assert(tags::kCommit.size() + kCommitFixedBytes == 90, "the fixed length that commit.h states");

// The commit hash input: the tag, height, round, block hash, the signer of
// each position (from `signer(i)`) and the signature root.
template <typename F>
Bytes commit_input(uint64_t height, uint32_t round, const Hash& block_hash, size_t signers, F signer,
                   const Hash& sigs_root) {
  // The size counts what follows the tag: for two signers, 80 + 2 × 33 = 146 bytes.
  Enc e(tags::kCommit, kCommitFixedBytes + Address::kSize * signers);
  e.u64(height).u32(round).hash32(block_hash).u32(static_cast<uint32_t>(signers));
  for (size_t i = 0; i < signers; ++i) e.addr(signer(i));
  return e.hash32(sigs_root).finish();
}

}  // namespace

// Here `sigs_root` is the stored member, which hides the function of that name; in Commit the same
// name calls the function.
Bytes CommitDigest::hash_input() const {
  return commit_input(
      height, round, block_hash, signers.size(), [&](size_t i) -> const Address& { return signers[i]; },
      sigs_root);
}

Hash CommitDigest::hash() const { return crypto::sha3(hash_input()); }

CommitDigest Commit::digest() const {
  CommitDigest d;
  d.height = height;
  d.round = round;
  d.block_hash = block_hash;
  d.signers.reserve(sigs.size());
  for (const auto& s : sigs) d.signers.push_back(s.validator);
  d.sigs_root = sigs_root(sigs);
  return d;
}

Bytes Commit::hash_input() const {
  return commit_input(
      height, round, block_hash, sigs.size(), [&](size_t i) -> const Address& { return sigs[i].validator; },
      sigs_root(sigs));
}

Hash Commit::hash() const { return crypto::sha3(hash_input()); }

Status CommitSigCodec::read(json::Reader& r, CommitSig& out) const {
  return commit_sig_record().read(r, out);
}
void CommitSigCodec::write(json::Writer& w, const CommitSig& s) const { commit_sig_record().write(w, s); }

Status CommitDigestCodec::read(json::Reader& r, CommitDigest& out) const {
  return commit_digest_record().read(r, out);
}
void CommitDigestCodec::write(json::Writer& w, const CommitDigest& d) const {
  commit_digest_record().write(w, d);
}

Status CommitCodec::read(json::Reader& r, Commit& out) const { return commit_record().read(r, out); }
void CommitCodec::write(json::Writer& w, const Commit& c) const { commit_record().write(w, c); }

}  // namespace qvl::types
