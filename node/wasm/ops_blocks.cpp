// Vector operations of the consensus records: vote and proposal sign bytes,
// vote encodings, evidence, commit, validator-set and header hashes, block
// roots and stripping, and the compact writers.
//
// Every input is one JSON text read by the record's own text reader; a
// failure is the reader's message without its position (the vector files
// hold messages without " at line L column C").
#include <string>
#include <vector>

#include "json/json.h"
#include "ops.h"
#include "types/block.h"
#include "types/commit.h"
#include "types/evidence.h"
#include "types/header.h"
#include "types/json_forms.h"
#include "types/proposal.h"
#include "types/validator_set.h"
#include "types/vote.h"
#include "util/hex.h"

namespace qvl::ops {
namespace {

using namespace qvl::types;

// Reads the whole input as one T. The reader's error is rebuilt from its message and code alone,
// which is how the position gets dropped; passing the error on with its position would break each
// expected "error:" line.
template <typename T>
Result<T> read_chain(std::string_view in) {
  auto r = json::from_text<T>(in);
  if (!r.ok()) return Error(r.error().message, r.error().code());
  return std::move(r).value();
}

// The arguments of vote_sign_bytes: the vote's validator and signature are
// read but do not enter.
struct VoteSignInput {
  std::string chain_id;
  Hash genesis_hash{};
  Vote vote;
};
// The unnamed pointer is never read: its type alone selects this codec for VoteSignInput. The same
// holds for the overload below.
constexpr auto json_codec(VoteSignInput*) {
  using namespace json;
  return record<VoteSignInput>("VoteSignInput",  //
                               field("chain_id", &VoteSignInput::chain_id),
                               field("genesis_hash", &VoteSignInput::genesis_hash, json::hex32),
                               field("vote", &VoteSignInput::vote));
}

// The fields are handed to proposal_sign_bytes one by one, not as a proposal record. pol_round is
// signed, unlike round, so a vector can give a negative value.
struct ProposalSignInput {
  std::string chain_id;
  Hash genesis_hash{};
  uint64_t height = 0;
  uint32_t round = 0;
  int64_t pol_round = 0;
  Hash block_hash{};
};
constexpr auto json_codec(ProposalSignInput*) {
  using namespace json;
  using P = ProposalSignInput;
  return record<P>("ProposalSignInput",  //
                   field("chain_id", &P::chain_id), field("genesis_hash", &P::genesis_hash, json::hex32),
                   field("height", &P::height), field("round", &P::round), field("pol_round", &P::pol_round),
                   field("block_hash", &P::block_hash, json::hex32));
}

// op(name, T, body): reads the input as T and hands it to body.
template <typename T, typename F>
Op reading(F body) {
  // The body is captured by value because the returned Op sits in the registry long after this
  // call has ended.
  return [body](std::string_view in) -> Result<std::string> {
    // Input that cannot be read returns here, before the body runs, and call_text turns the
    // failure into "error:<message>".
    QVL_ASSIGN(T v, read_chain<T>(in));
    return body(v);
  };
}

// Reads a T and writes it straight back, so one vector pins both the reader and the compact writer
// of that type.
template <typename T>
Op writing() {
  return reading<T>([](const T& v) { return json::to_text(v); });
}

// Constructing this object at start-up is what registers the operation, so the variable looks
// unused but must stay. The name is the key the vector files use: the vector test skips a whole
// file that names an unknown operation, so a renamed one shows up as a skip, not as a failure. A
// name used twice stops the program.
Register vote_sign_bytes_op("vote.sign_bytes", reading<VoteSignInput>([](const VoteSignInput& in) {
                              return hex::encode(in.vote.sign_bytes(in.chain_id, in.genesis_hash));
                            }));
Register vote_enc_op("vote.enc", reading<Vote>([](const Vote& v) {
                       // The buffer is a local of the body, so the hex text has to be built before
                       // the return; a view of it must not leave this function.
                       Enc e;
                       return hex::encode(v.enc(e).view());
                     }));
Register vote_json_op("vote.json", writing<Vote>());
Register evidence_hash_op("evidence.hash",
                          reading<Evidence>([](const Evidence& e) { return hex::encode(e.hash()); }));
Register proposal_sign_bytes_op("proposal.sign_bytes",
                                reading<ProposalSignInput>([](const ProposalSignInput& p) {
                                  return hex::encode(proposal_sign_bytes(p.chain_id, p.genesis_hash, p.height,
                                                                         p.round, p.pol_round, p.block_hash));
                                }));

Register commit_hash_op("commit.hash",
                        reading<Commit>([](const Commit& c) { return hex::encode(c.hash()); }));
// Returns a single field of the digest that commit.digest writes in full, so a mismatch there can
// be narrowed down to the signatures' root.
Register commit_sigs_root_op("commit.sigs_root", reading<Commit>([](const Commit& c) {
                               return hex::encode(c.digest().sigs_root);
                             }));
Register commit_digest_op("commit.digest",
                          reading<Commit>([](const Commit& c) { return json::to_text(c.digest()); }));
Register commit_json_op("commit.json", writing<Commit>());
// Starts from a digest given as JSON, with no commit at hand, whereas commit.hash starts from the
// full commit.
Register commit_digest_hash_op("commit_digest.hash", reading<CommitDigest>([](const CommitDigest& d) {
                                 return hex::encode(d.hash());
                               }));
Register valset_hash_op("valset.hash", reading<std::vector<types::ValidatorEntry>>(
                                           [](const std::vector<types::ValidatorEntry>& s) {
                                             return hex::encode(types::validators_hash(s));
                                           }));

Register header_hash_op("header.hash",
                        reading<BlockHeader>([](const BlockHeader& h) { return hex::encode(h.hash()); }));
Register header_json_op("header.json", writing<BlockHeader>());

// The five body values in header order, separated by spaces.
std::string roots_text(const BodyRoots& r) {
  // The order and the single spaces are part of the expected text in the vector files. block.roots
  // and stripped.roots share this function, so the output for a block and for its stripped form
  // can be compared directly.
  return hex::encode(r.tx_root) + " " + hex::encode(r.witness_root) + " " + hex::encode(r.evidence_root) +
         " " + hex::encode(r.last_commit_hash) + " " + hex::encode(r.late_commits_root);
}

Register block_roots_op("block.roots", reading<Block>([](const Block& b) { return roots_text(b.roots()); }));
// check_roots yields no value, only success or a failure, so success is answered with the fixed
// text "ok". A failure is returned by QVL_TRY and reaches the vector file as "error:<message>".
Register block_check_roots_op("block.check_roots", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(Block b, read_chain<Block>(in));
  QVL_TRY(b.check_roots());
  return std::string("ok");
});
// Writes the stripped form as JSON, the kind of text that stripped.roots takes as its input.
Register block_strip_op("block.strip",
                        reading<Block>([](const Block& b) { return json::to_text(b.strip()); }));
Register block_json_op("block.json", writing<Block>());
// Works out the roots from a stripped block read on its own, without the full block it came from.
Register stripped_roots_op("stripped.roots", reading<StrippedBlock>([](const StrippedBlock& s) {
                             return roots_text(s.roots());
                           }));

}  // namespace
}  // namespace qvl::ops
