/*
 * Checks how a block's header commits to its body and how blocks, stripped blocks and round-block
 * pairs read and write as JSON. Most tests start from full_block, which is sealed so that its
 * header roots match its body, then copy it, change one thing and compare what check_roots
 * reports. The stripped form swaps signatures for hashes and must still give the same roots. JSON
 * tests compare exact text and exact refusal messages, so a change of wording in a reader shows up
 * here. Signatures are filler bytes, since nothing here verifies them.
 */
#include "types/block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "../fuzz/record_fuzz.h"
#include "consensus_fixtures.h"
#include "crypto/merkle.h"
#include "json/json.h"
#include "support/blocks.h"
#include "util/fault.h"
#include "util/hex.h"

namespace qvl::types {
namespace {

using namespace fixtures;
using testkit::sealed;

// The root of a list without entries, in hex. Being a literal, it catches a change in
// crypto::list_root that an expectation computed with that same function would simply follow.
const char* kEmptyListRoot = "bebd396a5d4daae5187162ee4148d12e5fdf2cd22a94ebf5dd7f8af3cea95392";

// An ML-DSA-44 transfer with a signature; `pubkey` and a sponsor on request.
Tx transfer(uint64_t nonce, bool pubkey = false, bool sponsored = false) {
  // The sender is derived from the nonce cut to eight bits, so nonces 1 and 257 would share a
  // sender. Tests that need different transactions stay well below that.
  Tx tx = Tx::make("quorveler-1", addr(1, static_cast<uint8_t>(nonce)), nonce,
                   Transfer{addr(1, 0xee), 1000 + nonce}, 10, Alg::MlDsa44);
  // 1312 and 2420 bytes are the ML-DSA-44 public key and signature sizes. The fill starts at the
  // nonce for the key and one higher for the signature, so transactions with different nonces get
  // different content.
  if (pubkey) tx.pubkey = bytes_of(1312, static_cast<uint8_t>(nonce));
  tx.sig = bytes_of(2420, static_cast<uint8_t>(nonce + 1));
  if (sponsored) {
    tx.sponsor = addr(2, 0x5a);
    // 3309 bytes is the ML-DSA-65 signature size: the sponsor uses another algorithm than the
    // sender.
    tx.sponsor_sig = bytes_of(3309, static_cast<uint8_t>(nonce + 2));
  }
  return tx;
}

// Two prevotes by one validator at the same height and round for different blocks. The height is
// the only input, so evidence for two heights differs, which the reordering case in the roots test
// depends on.
Evidence equivocation(uint64_t height) {
  const Address v = addr(2, 0x31);
  return {vote(VoteType::Prevote, height, 0, hash_of(1), v, bytes_of(3309, 1)),
          vote(VoteType::Prevote, height, 0, hash_of(2), v, bytes_of(3309, 2))};
}

// A block with every kind of body content.
Block full_block() {
  // The tests below index into this content: txs[0] must carry a public key, txs[2] a sponsor
  // signature, last_commit at least three signatures, and there must be two evidence items and two
  // late commits.
  Block b;
  b.header.chain_id = "quorveler-1";
  b.header.genesis_hash = hash_of(0x61);
  b.header.height = 12;
  b.header.proposer = addr(2, 0x44);
  b.txs = {transfer(1, true), transfer(2), transfer(3, false, true), transfer(4)};
  // The last commit is for height 11, one below the block's 12, while the late commits are for the
  // earlier heights 9 and 10.
  b.last_commit = commit(11, 0, 3, 3309);
  b.evidence = {equivocation(9), equivocation(10)};
  b.late_commits = {commit(9, 1, 2, 3309), commit(10, 0, 1, 3309)};
  // Sealing comes last because the roots cover the body and depend on the genesis hash. Anything
  // set afterwards would leave the header stale.
  return sealed(b);
}

// The initializer is positional and its values are all hashes, so the order must follow the
// declaration of BodyRoots. The compiler would not notice two of them exchanged.
BodyRoots header_roots(const BlockHeader& h) {
  return {h.tx_root, h.witness_root, h.evidence_root, h.last_commit_hash, h.late_commits_root};
}

// The outcome of check_roots, which the check with the block's own
// transaction hashes must share.
std::string check(const Block& b) {
  Status s = b.check_roots();
  const std::string plain = s.ok() ? "ok" : s.error().message();
  // The hashes are taken from the block as it is now, after any change made by the test. Hashes
  // kept from the unchanged block would describe other transactions.
  Status t = b.check_roots(TxHashes(b));
  EXPECT_EQ(t.ok() ? "ok" : t.error().message(), plain) << "with the block's own hashes";
  return plain;
}

// An empty body still has defined roots, and they are not all alike: the four lists share one
// nonzero root, while the single optional commit has its own form of absence.
TEST(BlockRoots, OfAnEmptyBlockAreTheEmptyListRootAndZeros) {
  Block b;
  b.header.genesis_hash = hash_of(7);
  const BodyRoots r = b.roots();
  for (const Hash* h : {&r.tx_root, &r.witness_root, &r.evidence_root, &r.late_commits_root})
    EXPECT_EQ(hex::encode(*h), kEmptyListRoot);
  // A missing last commit counts as an all-zero hash, not as the root of an empty list.
  EXPECT_EQ(r.last_commit_hash, Hash{});
  EXPECT_EQ(check(b), "bad tx root");  // an all-zero header is no match
  EXPECT_EQ(check(sealed(b)), "ok");
}

// The order pinned is transactions, witnesses, evidence, last commit, late commits. Rows with one
// change show which root covers which field: a tip or public key belongs to the transaction id,
// whereas a signature reaches only the witness root. Rows with two changes show that the earlier
// root is the one reported. Exchanging the two votes of one evidence stays ok because its hash
// does not depend on their order.
TEST(BlockRoots, CheckReportsTheFirstMismatchInHeaderOrder) {
  using Change = std::function<void(Block&)>;
  struct Case {
    const char* what;
    Change change;
    const char* result;
  };
  const Case cases[] = {
      {"nothing changed", [](Block&) {}, "ok"},
      {"transactions reordered", [](Block& b) { std::swap(b.txs[0], b.txs[1]); }, "bad tx root"},
      {"a transaction dropped", [](Block& b) { b.txs.pop_back(); }, "bad tx root"},
      {"a tip changed", [](Block& b) { b.txs[1].tip = 1; }, "bad tx root"},
      {"a public key dropped", [](Block& b) { b.txs[0].pubkey.clear(); }, "bad tx root"},
      {"header genesis hash changed", [](Block& b) { b.header.genesis_hash[0] ^= 1; }, "bad tx root"},
      {"a signature changed", [](Block& b) { b.txs[2].sig[17] ^= 1; }, "bad witness root"},
      {"a sponsor signature changed", [](Block& b) { b.txs[2].sponsor_sig[0] ^= 1; }, "bad witness root"},
      {"header witness root changed", [](Block& b) { b.header.witness_root[5] ^= 1; }, "bad witness root"},
      {"the votes of one evidence exchanged",
       [](Block& b) { std::swap(b.evidence[0].vote_a, b.evidence[0].vote_b); }, "ok"},
      {"evidence reordered", [](Block& b) { std::swap(b.evidence[0], b.evidence[1]); }, "bad evidence root"},
      {"an evidence signature changed", [](Block& b) { b.evidence[1].vote_b.sig[0] ^= 1; },
       "bad evidence root"},
      {"last commit dropped", [](Block& b) { b.last_commit.reset(); }, "bad last commit hash"},
      {"header holds zeros for a present commit", [](Block& b) { b.header.last_commit_hash = Hash{}; },
       "bad last commit hash"},
      {"last commit signatures reordered",
       [](Block& b) { std::swap(b.last_commit->sigs[0], b.last_commit->sigs[2]); }, "bad last commit hash"},
      {"a late commit signature changed", [](Block& b) { b.late_commits[1].sigs[0].sig[3308] ^= 1; },
       "bad late commits root"},
      {"late commits dropped", [](Block& b) { b.late_commits.clear(); }, "bad late commits root"},
      {"tx root and late commits root both wrong",
       [](Block& b) {
         // The first and the last root are both broken, so a check that ran in the opposite order
         // would name the late commits instead.
         b.header.tx_root[0] ^= 1;
         b.header.late_commits_root[0] ^= 1;
       },
       "bad tx root"},
      {"witnesses and evidence both wrong",
       [](Block& b) {
         // Clearing a signature leaves the transaction id alone, so the tx root still matches and
         // the witness root is the first to fail.
         b.txs[0].sig.clear();
         b.evidence.pop_back();
       },
       "bad witness root"},
      {"evidence and last commit both wrong",
       [](Block& b) {
         // Both changes are in the body and the header stays as sealed, so two roots disagree and
         // the evidence root comes first.
         b.evidence.clear();
         b.last_commit->round = 9;
       },
       "bad evidence root"},
  };
  const Block base = full_block();
  for (const auto& c : cases) {
    // Each row gets a fresh copy, so changes never add up from one row to the next.
    Block b = base;
    c.change(b);
    EXPECT_EQ(check(b), c.result) << c.what;
  }
  // A block without a last commit whose header names one.
  Block none = base;
  none.last_commit.reset();
  // Sealing again rewrites the header for the body without a commit. Without it the old commit
  // hash would stay in the header and the next check could not be ok.
  none = sealed(none);
  EXPECT_EQ(none.header.last_commit_hash, Hash{});
  EXPECT_EQ(check(none), "ok");
  // Now the header names a commit that the body lacks. Absence must be refused here, not skipped
  // as nothing to compare.
  none.header.last_commit_hash = base.header.last_commit_hash;
  EXPECT_EQ(check(none), "bad last commit hash");
}

// Each transaction's id and witness hash, under the header's genesis hash,
// computed once; hashes of a block with another number of transactions are
// a fault, never a verdict.
TEST(TxHashes, AreEachTransactionsIdAndWitnessHash) {
  const Block b = full_block();
  const Hash& g = b.header.genesis_hash;
  const TxHashes h(b);
  ASSERT_EQ(h.ids().size(), b.txs.size());
  ASSERT_EQ(h.witnesses().size(), b.txs.size());
  for (size_t i = 0; i < b.txs.size(); ++i) {
    EXPECT_EQ(h.ids()[i], b.txs[i].id(g)) << i;
    EXPECT_EQ(h.witnesses()[i], b.txs[i].hash(g)) << i;
    // hash_given_id takes an id that is already known and must give the same witness hash as the
    // full computation, or callers that reuse ids would get another witness root.
    EXPECT_EQ(b.txs[i].hash_given_id(b.txs[i].id(g)), b.txs[i].hash(g)) << i;
  }
  // Hashed four at a time: every count of transactions, the groups' last
  // lanes included, gives each its own.
  for (size_t n = 0; n <= 9; ++n) {
    Block some = b;
    some.txs.clear();
    // Public keys go to indexes 0, 3 and 6 and sponsors to 1 and 5, so transactions of different
    // shapes and lengths share a group. A mix-up between lanes would then give a wrong hash.
    for (size_t i = 0; i < n; ++i) some.txs.push_back(transfer(10 + i, i % 3 == 0, i % 4 == 1));
    const TxHashes hs(some);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(hs.ids()[i], some.txs[i].id(g)) << n << " " << i;
      EXPECT_EQ(hs.witnesses()[i], some.txs[i].hash(g)) << n << " " << i;
    }
  }
  Block other = b;
  other.header.genesis_hash[0] ^= 1;
  EXPECT_NE(TxHashes(other).ids()[0], h.ids()[0]) << "the header's genesis hash is part of each id";
  // Hashes of three transactions are handed to a block of four. The mismatch lies in the arguments
  // and says nothing about the block, hence an exception instead of a Status.
  Block fewer = b;
  fewer.txs.pop_back();
  EXPECT_THROW((void)b.check_roots(TxHashes(fewer)), InternalFault);
}

// Hashes known for some transactions (a pool's) stand for them only under
// the genesis hash they were made with; the others are computed.
TEST(TxHashes, KnownHashesOnlyUnderTheirGenesis) {
  const Block b = full_block();
  ASSERT_GE(b.txs.size(), 2u);
  // Computed without any lookup, this is the reference that both lookups below must reproduce.
  const TxHashes plain(b);
  size_t asked = 0;
  const TxHashes::Lookup first_known = [&](const Tx& tx) -> std::optional<TxHashes::Known> {
    ++asked;
    // The whole transaction is compared, signatures included, because the answer also supplies the
    // witness hash, which depends on them.
    if (!(tx == b.txs[0])) return std::nullopt;
    return TxHashes::Known{plain.ids()[0], plain.witnesses()[0]};
  };
  // One transaction is answered by the lookup and three are computed, yet the result must equal
  // the one computed in full.
  EXPECT_EQ(TxHashes(b, b.header.genesis_hash, first_known), plain);
  // Four transactions make four lookups, so those without a known hash are asked about too, and
  // none is asked about twice.
  EXPECT_EQ(asked, b.txs.size());
  // Hashes made under another genesis are never asked for.
  Hash elsewhere = b.header.genesis_hash;
  // One flipped bit is enough to make this another genesis hash.
  elsewhere[5] ^= 1;
  asked = 0;
  const TxHashes::Lookup wrong = [&](const Tx&) -> std::optional<TxHashes::Known> {
    ++asked;
    // These default hashes belong to no transaction here, so using even one of them would break
    // the equality with the plain result.
    return TxHashes::Known{};
  };
  EXPECT_EQ(TxHashes(b, elsewhere, wrong), plain);
  EXPECT_EQ(asked, 0u);
}

// The static functions take the genesis hash as an argument instead of reading a header. Here each
// is tied to crypto::list_root over leaves gathered by hand in block order.
TEST(BlockRoots, ComputeFunctionsAreTheListRootsOfTheLeaves) {
  const Block b = full_block();
  const Hash& g = b.header.genesis_hash;
  std::vector<Hash> ids, witnesses;
  // The comma joins both pushes into one loop body, which keeps ids and witnesses at matching
  // indexes.
  for (const Tx& tx : b.txs) ids.push_back(tx.id(g)), witnesses.push_back(tx.hash(g));
  EXPECT_EQ(Block::compute_tx_root(g, b.txs), crypto::list_root(ids));
  EXPECT_EQ(Block::compute_witness_root(g, b.txs), crypto::list_root(witnesses));
  const Hash ev[] = {b.evidence[0].hash(), b.evidence[1].hash()};
  EXPECT_EQ(Block::compute_evidence_root(b.evidence), crypto::list_root(ev));
  const Hash lc[] = {b.late_commits[0].hash(), b.late_commits[1].hash()};
  EXPECT_EQ(Block::compute_late_commits_root(b.late_commits), crypto::list_root(lc));
  EXPECT_EQ(b.roots().last_commit_hash, b.last_commit->hash());
  // The transaction roots depend on the genesis hash passed in.
  EXPECT_NE(Block::compute_tx_root(hash_of(0x62), b.txs), b.header.tx_root);
  // The block was sealed under hash_of(0x61), so the same transactions under 0x62 must give other
  // roots.
  EXPECT_NE(Block::compute_witness_root(hash_of(0x62), b.txs), b.header.witness_root);
}

// A stripped block drops the signatures but carries what is needed to rebuild each header root:
// witness hashes in place of transaction signatures, and digests in place of commits.
TEST(BlockStrip, KeepsEveryRootRecomputable) {
  const Block b = full_block();
  const Block before = b;
  const StrippedBlock s = b.strip();
  // Stripping works on a copy, and the source block keeps its signatures.
  EXPECT_EQ(b, before);
  EXPECT_EQ(s.header, b.header);
  ASSERT_EQ(s.txs.size(), b.txs.size());
  ASSERT_EQ(s.witnesses.size(), b.txs.size());
  for (size_t i = 0; i < s.txs.size(); ++i) {
    EXPECT_TRUE(s.txs[i].sig.empty());
    EXPECT_TRUE(s.txs[i].sponsor_sig.empty());
    Tx unsigned_tx = b.txs[i];
    unsigned_tx.sig.clear();
    unsigned_tx.sponsor_sig.clear();
    EXPECT_EQ(s.txs[i], unsigned_tx);  // pubkey and sponsor kept
    // The witness hash is made from the signed transaction under the header's genesis hash. It
    // cannot be recomputed from the stripped transaction, so it has to travel along.
    EXPECT_EQ(s.witnesses[i], b.txs[i].hash(b.header.genesis_hash));
    EXPECT_EQ(*s.witness_of(i), s.witnesses[i]);
  }
  // A commit's digest hashes to the same value as the commit, so it is enough for the last commit
  // hash.
  EXPECT_EQ(s.last_commit, b.last_commit->digest());
  EXPECT_EQ(s.evidence, b.evidence);
  ASSERT_EQ(s.late_commits.size(), 2u);
  EXPECT_EQ(s.late_commits[1], b.late_commits[1].digest());
  // These roots are computed from the stripped content, not copied from the header, so equality
  // shows that nothing needed was lost.
  EXPECT_EQ(s.roots(), header_roots(b.header));
  EXPECT_TRUE(s.check_roots().ok());
  // The same after a trip through JSON.
  const auto back = json::from_text<StrippedBlock>(json::to_text(s));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, s);
  EXPECT_EQ(back->roots(), header_roots(b.header));
}

TEST(BlockStrip, OfAnEmptyBlockWritesNullLastCommitAndNoLateCommits) {
  Block b;
  b.header.chain_id = "c";
  const StrippedBlock s = sealed(b).strip();
  const std::string text = json::to_text(s);
  // The exact text fixes the member order too. last_commit is written as null when absent, while
  // an empty late_commits list leaves out its key altogether.
  EXPECT_EQ(text, R"({"header":)" + json::to_text(s.header) +
                      R"(,"txs":[],"witnesses":[],"last_commit":null,"evidence":[]})");
  EXPECT_EQ(s.roots(), header_roots(s.header));
}

TEST(StrippedBlock, AWitnessListOfAnotherLengthReadsButNeverChecks) {
  const StrippedBlock s = full_block().strip();
  // The block has four transactions, so these lengths stand for no witnesses, one too few and one
  // too many.
  for (size_t keep : {size_t{0}, size_t{3}, size_t{5}}) {
    StrippedBlock t = s;
    // For 3 the list is cut short; for 5 the four real hashes stay and one filler is added at the
    // end.
    t.witnesses.resize(keep, hash_of(0x99));
    auto back = json::from_text<StrippedBlock>(json::to_text(t));
    ASSERT_TRUE(back.ok()) << keep;
    EXPECT_EQ(back->witnesses.size(), keep);
    // roots() hashes the list as it stands and does not object to its length. The refusal comes
    // from check_roots.
    EXPECT_EQ(back->roots().witness_root, crypto::list_root(back->witnesses));
    EXPECT_EQ(back->check_roots().error().message(), "bad witness root");
    // The loop runs two places past the four transactions. witness_of follows the witness list, so
    // with five witnesses index 4 has one although there is no transaction 4, and an index past
    // the end gives null.
    for (size_t i = 0; i < back->txs.size() + 2; ++i)
      EXPECT_EQ(back->witness_of(i) != nullptr, i < keep) << i;
    // Even a header made to match the short list does not pass.
    back->header.witness_root = crypto::list_root(back->witnesses);
    // The root now matches, so only the comparison of the two list lengths can cause this refusal.
    EXPECT_EQ(back->check_roots().error().message(), "bad witness root");
  }
  StrippedBlock wrong = s;
  // The nonce is part of the id, which is computed from the stripped transaction, so this is
  // caught without any signature.
  wrong.txs[0].nonce += 1;
  EXPECT_EQ(wrong.check_roots().error().message(), "bad tx root");
  wrong = s;
  wrong.late_commits.pop_back();
  EXPECT_EQ(wrong.check_roots().error().message(), "bad late commits root");
  wrong = s;
  wrong.last_commit.reset();
  EXPECT_EQ(wrong.check_roots().error().message(), "bad last commit hash");
}

TEST(BlockJson, WritesLastCommitAlwaysAndLateCommitsOnlyWhenPresent) {
  const Block full = full_block();
  Block bare = full;
  bare.last_commit.reset();
  bare.late_commits.clear();
  // The roots have to be made anew for the smaller body, so that the bare block is consistent in
  // itself.
  bare = sealed(bare);
  const std::string text = json::to_text(bare);
  EXPECT_EQ(text, R"({"header":)" + json::to_text(bare.header) + R"(,"txs":)" + json::to_text(bare.txs) +
                      R"(,"last_commit":null,"evidence":)" + json::to_text(bare.evidence) + "}");
  EXPECT_EQ(*json::from_text<Block>(text), bare);
  const std::string full_text = json::to_text(full);
  // The first late commit is for height 9, so this also shows that the list keeps its order.
  EXPECT_NE(full_text.find(R"(,"late_commits":[{"height":9,)"), std::string::npos);
  EXPECT_EQ(*json::from_text<Block>(full_text), full);
  // A generic value prints the members by name and reads back the same.
  const std::string sorted = json::write_sorted(json::to_value(full));
  // Each search starts from the beginning and finds a name's first occurrence; positions that
  // never decrease show the names in alphabetical order.
  size_t at = 0;
  for (const char* name : {"evidence", "header", "last_commit", "late_commits", "txs"}) {
    const size_t pos = sorted.find(std::string("\"") + name + "\":");
    ASSERT_NE(pos, std::string::npos);
    EXPECT_GE(pos, at) << name;
    at = pos;
  }
  EXPECT_EQ(*json::from_text<Block>(sorted), full);
  EXPECT_EQ(json::write_sorted(json::to_value(bare)).find("\"late_commits\":"), std::string::npos);
}

TEST(BlockJson, ObjectAndArrayReadingRules) {
  const Block b = full_block();
  const std::string h = json::to_text(b.header), txs = json::to_text(b.txs), ev = json::to_text(b.evidence),
                    lc = json::to_text(*b.last_commit), late = json::to_text(b.late_commits);
  // Only the body is reduced and the header keeps the roots of the full block. Reading must still
  // succeed, since the reader compares no roots.
  Block no_commit = b;
  no_commit.last_commit.reset();
  no_commit.late_commits.clear();
  Block no_late = b;
  no_late.late_commits.clear();
  struct Case {
    std::string json;
    // Null means that the text must be refused with `message`. Otherwise this points to the block
    // it must read as.
    const Block* expect;
    std::string message;
  };
  // An object may leave out last_commit and late_commits, may order its members freely and may
  // hold unknown ones. In an array only the trailing late commits may be left out, so four
  // elements read but three do not, although the message speaks of five.
  const Case cases[] = {
      {R"({"header":)" + h + R"(,"txs":)" + txs + R"(,"evidence":)" + ev + "}", &no_commit, ""},
      {R"({"evidence":)" + ev + R"(,"last_commit":null,"zz":[{"a":1}],"txs":)" + txs + R"(,"header":)" + h +
           "}",
       &no_commit, ""},
      {"[" + h + "," + txs + ",null," + ev + "]", &no_commit, ""},
      {"[" + h + "," + txs + "," + lc + "," + ev + "]", &no_late, ""},
      {"[" + h + "," + txs + "," + lc + "," + ev + "," + late + "]", &b, ""},
      {R"({"header":)" + h + R"(,"txs":)" + txs + R"(,"last_commit":null})", nullptr,
       "missing field `evidence`"},
      {R"({"txs":[],"evidence":[]})", nullptr, "missing field `header`"},
      {R"({"header":)" + h + R"(,"txs":[],"txs":[],"evidence":[]})", nullptr, "duplicate field `txs`"},
      {"[" + h + "," + txs + ",null]", nullptr, "invalid length 3, expected struct Block with 5 elements"},
      // The last commit holds its place in the array form, null or not.
      {"[" + h + "," + txs + "]", nullptr, "invalid length 2, expected struct Block with 5 elements"},
      {"[" + h + "," + txs + ",null," + ev + ",[],[]]", nullptr,
       "invalid length 6, expected 5 elements in sequence"},
      {"7", nullptr, "invalid type: integer `7`, expected struct Block"},
      {R"({"header":)" + h + R"(,"txs":[],"evidence":[],"late_commits":null})", nullptr,
       "invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto r = json::from_text<Block>(c.json);
    if (c.expect) {
      ASSERT_TRUE(r.ok()) << r.error().text() << "\n" << c.json.substr(0, 200);
      EXPECT_EQ(*r, *c.expect);
      // The same text, first parsed into a generic value, must give the same block through the
      // buffered and the value reader. Refusal messages are compared for the text reader only.
      auto v = json::parse(c.json);
      EXPECT_EQ(*json::from_buffered<Block>(*v), *c.expect);
      EXPECT_EQ(*json::from_value<Block>(*v), *c.expect);
    } else {
      ASSERT_FALSE(r.ok()) << c.json.substr(0, 200);
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

TEST(StrippedBlockJson, ReadingRules) {
  const StrippedBlock s = full_block().strip();
  // The witnesses are written with the hash_list writer, so the pieces joined below have the form
  // the record's reader expects.
  const std::string h = json::to_text(s.header), txs = json::to_text(s.txs),
                    w = json::to_text(s.witnesses, json::hash_list), ev = json::to_text(s.evidence);
  StrippedBlock bare = s;
  bare.last_commit.reset();
  bare.late_commits.clear();
  // Five elements are enough here: the null holds the place of the last commit, and the missing
  // sixth element means no late commits.
  EXPECT_EQ(*json::from_text<StrippedBlock>("[" + h + "," + txs + "," + w + ",null," + ev + "]"), bare);
  EXPECT_EQ(*json::from_text<StrippedBlock>(R"({"header":)" + h + R"(,"txs":)" + txs + R"(,"witnesses":)" +
                                            w + R"(,"evidence":)" + ev + "}"),
            bare);
  struct Case {
    std::string json, message;
  };
  // Four elements are refused because evidence is required, and the message names the full count
  // of six. The 62 hex digits in the witness row make 31 bytes, one short of a hash.
  const Case cases[] = {
      {"[" + h + "," + txs + "," + w + ",null]",
       "invalid length 4, expected struct StrippedBlock with 6 elements"},
      {"[" + h + "," + txs + "," + w + "]",
       "invalid length 3, expected struct StrippedBlock with 6 elements"},
      {R"({"header":)" + h + R"(,"txs":)" + txs + R"(,"evidence":)" + ev + "}", "missing field `witnesses`"},
      {R"({"header":)" + h + R"(,"txs":[],"witnesses":[")" + std::string(62, 'a') + R"("],"evidence":[]})",
       "expected 32 bytes"},
      {"\"s\"", "invalid type: string \"s\", expected struct StrippedBlock"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_message<StrippedBlock>(c.json), c.message);
}

// The type is optional as a whole: null is a valid text for no block, and otherwise the form is an
// array of exactly two elements, never an object.
TEST(RoundBlock, NullOrARoundAndABlock) {
  const Block b = full_block();
  EXPECT_FALSE(read_ok<RoundBlock>("null").has_value());
  EXPECT_EQ(json::to_text(RoundBlock{}), "null");
  const RoundBlock rb{{3, b}};
  const std::string text = json::to_text(rb);
  EXPECT_EQ(text, "[3," + json::to_text(b) + "]");
  EXPECT_EQ(read_ok<RoundBlock>(text), rb);
  const std::string bt = json::to_text(b);
  EXPECT_EQ(read_message<RoundBlock>("[3]"), "invalid length 1, expected a tuple of size 2");
  EXPECT_EQ(read_message<RoundBlock>("[]"), "invalid length 0, expected a tuple of size 2");
  EXPECT_EQ(read_message<RoundBlock>("{\"round\":3}"), "invalid type: map, expected a tuple of size 2");
  EXPECT_EQ(read_message<RoundBlock>("[3," + bt + ",1]"),
            "invalid length 3, expected 2 elements in sequence");
  // 4294967296 is 2^32, one more than an unsigned 32-bit round can hold, and -1 lies below the
  // range. Only the refusal is fixed here, not its wording.
  EXPECT_NE(read_message<RoundBlock>("[4294967296," + bt + "]"), "ok");
  EXPECT_NE(read_message<RoundBlock>("[-1," + bt + "]"), "ok");
}

// The record fuzz targets' shared property on the one designed difference
// between the readers: a kind's tag given as its index reads only from
// buffered content, so the buffered reader may accept it (in range) or
// refuse it with its own message (out of range) where the text reader
// refuses the integer. The property must hold there, not abort.
TEST(BlockJson, FuzzPropertyAllowsIndexTagsOnlyInBufferedContent) {
  const std::string text = json::to_text(full_block());
  const size_t tag = text.find(R"("kind":{"type":")");
  ASSERT_NE(tag, std::string::npos);
  // The search pattern ended with the name's opening quote and this length leaves it out, so
  // name_at is the position of that quote.
  const size_t name_at = tag + std::strlen(R"("kind":{"type":)");
  // One past the closing quote. Replacing the range removes both quotes and leaves a bare integer
  // as the tag.
  const size_t name_end = text.find('"', name_at + 1) + 1;
  for (const char* index : {"250000000", "0", "25"}) {
    std::string changed = text;
    changed.replace(name_at, name_end - name_at, index);
    // The text reader must refuse each index, otherwise the difference between the readers would
    // not arise and the property below would prove little.
    ASSERT_FALSE(json::from_text<Block>(changed).ok()) << index;
    EXPECT_EQ(fuzz::record_roundtrip<Block>(reinterpret_cast<const uint8_t*>(changed.data()), changed.size(),
                                            [](const Block&) {}),
              0)
        << index;
  }
  // The property itself still holds every other failure to agreement.
  EXPECT_FALSE(fuzz::refused_index_tag("invalid type: integer `-1`, expected variant identifier"));
  // The exemption is narrow: a negative number, a string or an empty number does not count as an
  // index tag, while a plain `7` does.
  EXPECT_FALSE(fuzz::refused_index_tag("invalid type: string \"1\", expected variant identifier"));
  EXPECT_FALSE(fuzz::refused_index_tag("invalid type: integer ``, expected variant identifier"));
  EXPECT_TRUE(fuzz::refused_index_tag("invalid type: integer `7`, expected variant identifier"));
}

}  // namespace
}  // namespace qvl::types
