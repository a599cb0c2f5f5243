// Snapshots and chunks, validator-set files and the HTLC settlement index.
#include <gtest/gtest.h>

#include <cerrno>

#include "crypto/sha256.h"
#include "store/fault_fs.h"
#include "store/io.h"
#include "store/store.h"
#include "store_fixtures.h"
#include "util/hex.h"

namespace qvl::store {
namespace {

using namespace testing;

// Checks a Store from both sides: what its calls return, and which files they leave in the
// snapshots, valsets and htlc folders. Fixtures such as block_at and commit_for derive their
// values from a height, so an expected value can be built a second time instead of being kept.
// Files are read back raw with slurp, and damaged or foreign ones are planted with spit behind the
// store's back. Two tests swap in a file system that fails on demand, after the store has been
// opened normally.
Snapshot snapshot_at(uint64_t h) {
  Snapshot s;
  s.header = block_at(h).header;
  s.state.chain_id = "quorveler-test";
  s.state.height = h;
  s.commit = commit_for(h);
  return s;
}

class SnapshotStore : public ::testing::Test {
 protected:
  void SetUp() override { store = *Store::open(t.sub("data"), 500); }
  // Declared before the store, so the store is destroyed first and the folder is removed after it.
  TempDir t;
  Store store;
};

TEST_F(SnapshotStore, SaveLoadAndRetentionOfTenIntervals) {
  for (uint64_t h : {500, 1000, 5000}) ASSERT_TRUE(store.save_snapshot(snapshot_at(h)).ok());
  EXPECT_EQ(store.snapshot_heights(), (std::vector<uint64_t>{5000, 1000, 500}));  // 5,000 deletes nothing
  // The window is 10 × 500 = 5,000 heights. 5500 - 5000 = 500, so the snapshot exactly ten
  // intervals back goes, while 1000 is inside the window and stays.
  ASSERT_TRUE(store.save_snapshot(snapshot_at(5500)).ok());
  EXPECT_EQ(store.snapshot_heights(), (std::vector<uint64_t>{5500, 5000, 1000}));
  auto s = store.load_snapshot(1000);
  // A load has two layers: ok() says that nothing failed, and the inner optional says whether
  // there is a snapshot. Both must hold before the value is dereferenced below.
  ASSERT_TRUE(s.ok() && *s);
  EXPECT_EQ((*s)->header, snapshot_at(1000).header);
  EXPECT_EQ((*s)->commit, commit_for(1000));
  EXPECT_EQ((*s)->state.height, 1000u);
  // A deleted height loads as success with nothing in it, not as an error.
  EXPECT_FALSE(*store.load_snapshot(500));
  // The file is the compact JSON of the snapshot, uncompressed.
  EXPECT_EQ(slurp(store.snap_path(1000)), json::to_text(snapshot_at(1000)));
}

TEST_F(SnapshotStore, HeightsAndLatestIgnoreStrayNames) {
  EXPECT_FALSE(*store.latest_snapshot());
  ASSERT_TRUE(store.save_snapshot(snapshot_at(500)).ok());
  ASSERT_TRUE(store.save_snapshot(snapshot_at(1000)).ok());
  // The names fail in different ways: a wrong ending, even after a padded number, a stem that is
  // no number, an empty stem, and twenty nines, which exceed the largest 64-bit value.
  for (const char* stray :
       {"notes.json", "notes.txt", "000000000500.tmp", "x.json", ".json", "99999999999999999999.json"})
    spit(store.dir + "/snapshots/" + stray, "not a snapshot");
  // Padding is not required to be counted: a plus sign and a single digit still read as height 7.
  // The list stays in descending order of the numbers, so 7 comes last.
  spit(store.dir + "/snapshots/+7.json", json::to_text(snapshot_at(7)));
  EXPECT_EQ(store.snapshot_heights(), (std::vector<uint64_t>{1000, 500, 7}));
  // "notes.json" sorts above every padded name, and is still not chosen.
  auto latest = store.latest_snapshot();
  ASSERT_TRUE(latest.ok()) << latest.error().message();
  ASSERT_TRUE(*latest);
  EXPECT_EQ((*latest)->header.height, 1000u);
}

TEST_F(SnapshotStore, ListingAndParseFailures) {
  auto fs = std::make_shared<FaultFs>(t.path());
  store.fs = fs;
  fs->fail(Op::list, 1, EIO);
  EXPECT_EQ(store.latest_snapshot().error().message(),
            "cannot list the folder " + store.dir + "/snapshots: " + files::os_error(EIO));
  // snapshot_heights returns a plain vector and cannot carry the error that latest_snapshot
  // reports, so an empty list may mean a failed listing as well as no snapshots.
  fs->fail(Op::list, 1, EIO);
  EXPECT_TRUE(store.snapshot_heights().empty());
  // JSON cut off in the middle. It is the one snapshot in the folder, so latest_snapshot has to
  // read it, and it passes the failure on instead of answering that there is none.
  spit(store.snap_path(10), "{\"header\":");
  EXPECT_FALSE(store.load_snapshot(10).ok());
  EXPECT_FALSE(store.latest_snapshot().ok());
  auto chunk = store.snapshot_chunk(10, 0, 4);  // corrupt, still served as bytes
  ASSERT_TRUE(chunk.ok() && *chunk);
  EXPECT_EQ((*chunk)->second, "{\"he");
}

TEST_F(SnapshotStore, ChunkTable) {
  const uint64_t c = 1000;
  // The number of chunks is the size divided by the chunk size, rounded up, but at least 1: 2,000
  // bytes give 2 chunks, 2,001 give 3 with a single byte in the last, and an empty file gives one
  // empty chunk.
  struct Case {
    uint64_t size;
    uint32_t total;
  };
  for (const Case k :
       {Case{2 * c, 2}, Case{2 * c + 1, 3}, Case{0, 1}, Case{1, 1}, Case{c, 1}, Case{c - 1, 1}}) {
    SCOPED_TRACE(k.size);
    std::string content(k.size, '\0');
    // The letters repeat every 26 bytes, which does not divide 1,000, so chunks start on different
    // letters (chunk 1 starts with 'm') and a wrong offset shows in the joined text.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
    spit(store.snap_path(42), content);
    std::string joined;
    for (uint32_t i = 0; i < k.total; ++i) {
      auto r = store.snapshot_chunk(42, i, c);
      ASSERT_TRUE(r.ok() && *r);
      EXPECT_EQ((*r)->first, k.total);
      EXPECT_EQ((*r)->second.size(), i + 1 < k.total ? c : k.size - i * c);
      joined += (*r)->second;
    }
    EXPECT_EQ(joined, content);
    // The first index past the end gives nothing. This holds for the empty file too, where index 0
    // exists and index 1 does not.
    EXPECT_FALSE(*store.snapshot_chunk(42, k.total, c));
  }
  EXPECT_FALSE(*store.snapshot_chunk(43, 0, c));  // no file: nothing, not an error
  // File 42 now holds the 999 bytes of the last case. The largest index must be found out of range
  // without wrapping: adding one to it in 32 bits would give 0.
  EXPECT_FALSE(*store.snapshot_chunk(42, UINT32_MAX, 1));
}

// A validator entry whose address, weight and key bytes all follow from `i`, so that two entries
// differ in each of them. The key is 16 patterned bytes, enough for storing and hashing.
types::ValidatorEntry entry(uint8_t i) {
  types::ValidatorEntry e;
  e.address = validator(i);
  e.weight = 100 * i;
  e.alg = Alg::MlDsa65;
  e.pubkey = sig_bytes(0, i, 16);
  return e;
}

TEST_F(SnapshotStore, ValidatorSetsByHash) {
  const std::vector<types::ValidatorEntry> set = {entry(1), entry(2)};
  const std::string hex = hex::encode(types::validators_hash(set));
  // The file is named by the hash of its content in lower-case hex, which is why a save can treat
  // an existing file as already done.
  const std::string p = store.dir + "/valsets/" + hex + ".json";
  ASSERT_TRUE(store.save_valset(set).ok());
  EXPECT_EQ(slurp(p), json::to_text(set));
  // A second save leaves the file alone, even a damaged one.
  spit(p, "[]x");
  ASSERT_TRUE(store.save_valset(set).ok());
  EXPECT_EQ(slurp(p), "[]x");
  ASSERT_TRUE(store.save_valset(set).ok());
  // The good content has to be put back by hand, because saving would not repair the damaged file
  // and the load below needs one that parses.
  spit(p, json::to_text(set));
  std::string upper = hex;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The hash is accepted in upper case although the file name is lower case, so the lookup cannot
  // use the caller's text as it stands.
  auto loaded = store.load_valset(upper);
  ASSERT_TRUE(loaded.ok() && *loaded);
  EXPECT_EQ(**loaded, set);
  // One digit short, one too many, a letter outside hex, and 64 blanks, which have the right
  // length but are no digits. A malformed hash is an error, whereas a well-formed one without a
  // file is just an empty result.
  for (const std::string& bad : {hex.substr(1), hex + "0", "g" + hex.substr(1), std::string(64, ' ')})
    EXPECT_EQ(store.load_valset(bad).error().message(), "validator set hash must be 64 hex characters");
  EXPECT_FALSE(*store.load_valset(std::string(64, '0')));
  ASSERT_TRUE(store.save_valset({}).ok());
  EXPECT_EQ(slurp(store.dir + "/valsets/" + hex::encode(types::validators_hash({})) + ".json"), "[]");
}

types::Tx htlc_tx(types::TxKind kind, uint64_t nonce) {
  return types::Tx::make("quorveler-test", validator(9), nonce, std::move(kind), 1, Alg::MlDsa44);
}

TEST_F(SnapshotStore, HtlcIndex) {
  const Hash genesis = block_hash_of(0);
  Hash pre{};
  pre.fill(0x5c);
  // Claims are filed under the SHA-256 of their preimage, so a claim can be found from the lock
  // hash alone.
  const std::string lock_hex = hex::encode(crypto::sha256(pre));

  // A block without transactions still records the height at which indexing began.
  types::Block empty = block_at(990);
  ASSERT_TRUE(store.index_htlc_settlements(empty, genesis).ok());
  EXPECT_EQ(store.htlc_indexed_from(), 990u);

  types::Block b = block_at(1000);
  // Claims 42 and 44 reveal the same preimage and so share one hash file. The refund gets a
  // settlement of its own but reveals nothing, and the transfer lies between them as a kind that
  // does not settle an HTLC.
  b.txs = {htlc_tx(types::HtlcClaim{42, pre}, 1), htlc_tx(types::HtlcRefund{43}, 2),
           htlc_tx(types::Transfer{validator(3), 5}, 3), htlc_tx(types::HtlcClaim{44, pre}, 4)};
  ASSERT_TRUE(store.index_htlc_settlements(b, genesis).ok());
  EXPECT_EQ(store.htlc_indexed_from(), 990u);  // written once
  // The id is padded to 12 digits in the file name. time_ms is the block's timestamp, 1,000 ×
  // 1000, and the transaction id depends on the genesis hash passed in.
  EXPECT_EQ(slurp(store.dir + "/htlc/000000000042.json"),
            fmt::format(
                "{{\"height\":1000,\"id\":42,\"preimage\":\"{}\",\"status\":\"claimed\",\"time_ms\":1000000,"
                "\"tx_hash\":\"{}\"}}",
                hex::encode(pre), hex::encode(b.txs[0].id(genesis))));
  EXPECT_EQ(
      json::write(*store.htlc_settlement(43)),
      fmt::format(
          "{{\"height\":1000,\"id\":43,\"status\":\"refunded\",\"time_ms\":1000000,\"tx_hash\":\"{}\"}}",
          hex::encode(b.txs[1].id(genesis))));
  const std::string hash_file = store.dir + "/htlc/hash-" + lock_hex + ".json";
  const std::string expected = fmt::format(
      "[{{\"height\":1000,\"id\":42,\"preimage\":\"{0}\"}},{{\"height\":1000,\"id\":44,\"preimage\":\"{0}\"}}"
      "]",
      hex::encode(pre));
  EXPECT_EQ(slurp(hash_file), expected);
  // Indexing the same block again adds nothing.
  ASSERT_TRUE(store.index_htlc_settlements(b, genesis).ok());
  EXPECT_EQ(slurp(hash_file), expected);

  std::string upper = lock_hex;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto claims = store.htlc_claims_by_hash(upper);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->size(), 2u);
  // Unlike load_valset, this lookup answers a malformed hash with nothing instead of an error.
  for (const std::string& bad : {lock_hex.substr(1), lock_hex + "a", "z" + lock_hex.substr(1)})
    EXPECT_FALSE(store.htlc_claims_by_hash(bad));
  EXPECT_FALSE(store.htlc_settlement(7));

  // A damaged hash file starts again with only the new claim.
  spit(hash_file, "[{\"height\":");
  types::Block c = block_at(1001);
  c.txs = {htlc_tx(types::HtlcClaim{45, pre}, 5)};
  ASSERT_TRUE(store.index_htlc_settlements(c, genesis).ok());
  EXPECT_EQ(slurp(hash_file),
            fmt::format("[{{\"height\":1001,\"id\":45,\"preimage\":\"{}\"}}]", hex::encode(pre)));

  // Blanks and a plus sign around the number are tolerated, but trailing letters make the whole
  // value count as absent.
  spit(store.dir + "/htlc/indexed_from", " +77\n");
  EXPECT_EQ(store.htlc_indexed_from(), 77u);
  spit(store.dir + "/htlc/indexed_from", "7x");
  EXPECT_FALSE(store.htlc_indexed_from());
}

TEST_F(SnapshotStore, HtlcWriteErrorsAreReturned) {
  auto fs = std::make_shared<FaultFs>(t.path());
  store.fs = fs;
  fs->fail(Op::write, 1, ENOSPC);
  // The block has no transactions, so the start height is the first thing written and the one that
  // meets the full disk. Afterwards no start height may be readable.
  EXPECT_EQ(store.index_htlc_settlements(block_at(5), block_hash_of(0)).error().message(),
            "cannot write HTLC index file " + store.dir + "/htlc/indexed_from: " + files::os_error(ENOSPC));
  EXPECT_FALSE(store.htlc_indexed_from());
}

}  // namespace
}  // namespace qvl::store
