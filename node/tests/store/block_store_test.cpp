#include <gtest/gtest.h>

#include <cerrno>

#include "store/fault_fs.h"
#include "store/io.h"
#include "store/store.h"
#include "store/zstd.h"
#include "store_fixtures.h"

namespace qvl::store {
namespace {

using namespace testing;
using types::Block;
using types::Commit;
using types::CommitSig;

// A block file with its commit in full.
BlockFile full_file(const Block& b, const Commit& c) {
  BlockFile f;
  f.block = b;
  f.commit.form = c;
  return f;
}

class BlockStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::open(t.sub("data"), 10);
    ASSERT_TRUE(s.ok());
    store = *s;
    store.log = log.sink();
  }
  void save_chain(uint64_t from, uint64_t to) {
    for (uint64_t h = from; h <= to; ++h) ASSERT_TRUE(store.save(block_at(h), commit_for(h)).ok()) << h;
  }
  BlockFile file_at(uint64_t h) {
    auto f = store.read_file(h);
    if (!f.ok() || !*f) {
      ADD_FAILURE() << "no block file at " << h;
      return full_file(Block{}, Commit{});
    }
    return **f;
  }
  std::string load_error(uint64_t h) {
    auto b = store.load(h);
    return b.ok() ? "ok" : b.error().message();
  }
  // Writes `text` compressed as the block file of h.
  void put_text(uint64_t h, const std::string& text) {
    std::string packed;
    ASSERT_TRUE(zstd_compress(text, packed).ok());
    spit(store.path(h), packed);
  }
  TempDir t;
  Store store;
  LogLines log;
};

TEST_F(BlockStore, SavedChainLoadsWithFullCommitsAndOnlyTheTopIsFull) {
  save_chain(1, 5);
  for (uint64_t h = 1; h <= 5; ++h) {
    auto b = store.load(h);
    ASSERT_TRUE(b.ok() && *b) << h;
    EXPECT_EQ((*b)->block, block_at(h));
    EXPECT_EQ((*b)->commit, commit_for(h));
    EXPECT_EQ(file_at(h).commit.full(), h == 5) << h;
  }
  EXPECT_FALSE(*store.load(6));
  EXPECT_TRUE(log.lines.empty());
  // Every signature of block 4 is in block 5's last commit.
  const BlockFile kept = file_at(4);
  const auto& refs = std::get<RefsCommit>(kept.commit.form);
  for (uint32_t i = 0; i < refs.sigs.size(); ++i) EXPECT_EQ(std::get<uint32_t>(refs.sigs[i].ref), i);
}

TEST_F(BlockStore, CompactionOfASubsetInAnotherOrder) {
  ASSERT_TRUE(store.save(block_at(1), commit_for(1)).ok());
  // Block 2 certifies block 1 with signers 3 and 1 only, and signer 2 with
  // other signature bytes.
  Block b2 = block_at(2);
  const Commit c1 = commit_for(1);
  b2.last_commit->sigs = {c1.sigs[2], c1.sigs[0], {c1.sigs[1].validator, sig_bytes(99, 2)}};
  ASSERT_TRUE(store.save(b2, commit_for(2)).ok());
  const BlockFile kept = file_at(1);
  const auto& refs = std::get<RefsCommit>(kept.commit.form);
  ASSERT_EQ(refs.sigs.size(), 4u);
  EXPECT_EQ(std::get<uint32_t>(refs.sigs[0].ref), 1u);
  EXPECT_EQ(std::get<CommitSig>(refs.sigs[1].ref), c1.sigs[1]);  // same validator, other bytes: own
  EXPECT_EQ(std::get<uint32_t>(refs.sigs[2].ref), 0u);
  EXPECT_EQ(std::get<CommitSig>(refs.sigs[3].ref), c1.sigs[3]);
  EXPECT_EQ((*store.load(1))->commit, c1);
}

TEST_F(BlockStore, CompactionIsSkippedWhereItDoesNotApply) {
  // Height 1 alone; a block without last commit; a last commit for another
  // hash: the block below stays full each time.
  ASSERT_TRUE(store.save(block_at(1), commit_for(1)).ok());
  EXPECT_TRUE(file_at(1).commit.full());
  Block b2 = block_at(2);
  b2.last_commit.reset();
  ASSERT_TRUE(store.save(b2, commit_for(2)).ok());
  EXPECT_TRUE(file_at(1).commit.full());
  Block b3 = block_at(3);
  b3.last_commit->block_hash = block_hash_of(77);
  ASSERT_TRUE(store.save(b3, commit_for(3)).ok());
  EXPECT_TRUE(file_at(2).commit.full());
  // Saving a height again rewrites it full; the compaction below stays.
  save_chain(4, 5);
  ASSERT_TRUE(store.save(block_at(4), commit_for(4)).ok());
  EXPECT_TRUE(file_at(4).commit.full());
  EXPECT_FALSE(file_at(3).commit.full());
}

// Saving with a memo of the block below writes every file byte for byte as
// saving without one (which reads the block below back), and so does saving
// with the block's JSON handed in; each file is
// the record's own JSON.
TEST_F(BlockStore, AMemoWritesTheSameFilesAsReadingBack) {
  const Commit c1 = commit_for(1);
  Block subset = block_at(2);
  subset.last_commit->sigs = {c1.sigs[2], c1.sigs[0], {c1.sigs[1].validator, sig_bytes(99, 2)}};
  Block no_last = block_at(3);
  no_last.last_commit.reset();
  Block other_hash = block_at(4);
  other_hash.last_commit->block_hash = block_hash_of(77);
  struct Case {
    std::string name;
    std::vector<Block> blocks;  // saved in this order, each with its height's commit
  };
  const std::vector<Case> cases = {
      {"a chain", {block_at(1), block_at(2), block_at(3), block_at(4)}},
      {"a subset of the signatures in another order", {block_at(1), subset, block_at(3)}},
      {"a block without last commit", {block_at(1), block_at(2), no_last, block_at(4)}},
      {"a last commit for another hash", {block_at(1), block_at(2), block_at(3), other_hash}},
      {"a height saved again", {block_at(1), block_at(2), block_at(3), block_at(3), block_at(4)}},
      {"a height skipped", {block_at(1), block_at(3), block_at(4)}},
  };
  for (const Case& c : cases) {
    TempDir dirs;
    Store plain = *Store::open(dirs.sub("plain"), 10);
    Store memoised = *Store::open(dirs.sub("memo"), 10);
    Store given = *Store::open(dirs.sub("given"), 10);  // each block's JSON handed in
    SaveMemo memo;
    SaveMemo given_memo;
    for (const Block& b : c.blocks) {
      const Commit commit = commit_for(b.header.height);
      ASSERT_TRUE(plain.save(b, commit).ok()) << c.name;
      ASSERT_TRUE(memoised.save(b, commit, &memo).ok()) << c.name;
      ASSERT_TRUE(given.save(b, commit, &given_memo, json::to_text(b)).ok()) << c.name;
      EXPECT_EQ(memo.height, b.header.height) << c.name;
    }
    for (uint64_t h = 1; h <= 4; ++h) {
      const bool there = can_query(*plain.fs, plain.path(h));
      ASSERT_EQ(can_query(*memoised.fs, memoised.path(h)), there) << c.name << " " << h;
      if (!there) continue;
      const std::string bytes = slurp(memoised.path(h));
      EXPECT_EQ(bytes, slurp(plain.path(h))) << c.name << " " << h;
      EXPECT_EQ(slurp(given.path(h)), bytes) << c.name << " " << h;
      const auto file = memoised.read_file(h);
      ASSERT_TRUE(file.ok() && *file) << c.name << " " << h;
      EXPECT_EQ(*zstd_decompress(bytes, kMaxBlockTextBytes), json::to_text(**file)) << c.name << " " << h;
    }
  }
}

TEST_F(BlockStore, AMemoDoesNotBringBackAPrunedBlock) {
  SaveMemo memo;
  for (uint64_t h = 1; h <= 3; ++h) ASSERT_TRUE(store.save(block_at(h), commit_for(h), &memo).ok());
  ASSERT_EQ(store.prune_below(4), 3u);
  ASSERT_TRUE(store.save(block_at(4), commit_for(4), &memo).ok());
  EXPECT_FALSE(*store.read_file(3));
  EXPECT_TRUE(file_at(4).commit.full());
}

TEST_F(BlockStore, CompactionFailureIsLoggedAndTheSaveSucceeds) {
  auto fs = std::make_shared<FaultFs>(t.path());
  store.fs = fs;
  save_chain(1, 1);
  fs->fail(Op::rename, 2, ENOSPC);  // the first rename is block 2's own
  ASSERT_TRUE(store.save(block_at(2), commit_for(2)).ok());
  EXPECT_TRUE(file_at(1).commit.full());
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], "WARN could not compact block 1: cannot write block file " + store.path(1) + ": " +
                              files::os_error(ENOSPC));
  // The block's own write failing fails the save and touches nothing else.
  fs->fail(Op::write, 1, EIO);
  EXPECT_EQ(store.save(block_at(3), commit_for(3)).error().message(),
            "cannot write block file " + store.path(3) + ": " + files::os_error(EIO));
  EXPECT_FALSE(*store.read_file(3));
  EXPECT_TRUE(file_at(2).commit.full());
}

TEST_F(BlockStore, LoadErrorsNameTheHeights) {
  save_chain(6, 8);
  // Successor gone.
  ASSERT_EQ(::unlink(store.path(8).c_str()), 0);
  EXPECT_EQ(load_error(7), "block 7 refers to block 8 which is missing");
  EXPECT_EQ(store.load(7).error().code(), ErrorCode::not_found);
  // A reference past the end of the next block's list of 4.
  BlockFile f = file_at(6);
  std::get<RefsCommit>(f.commit.form).sigs[0].ref = uint32_t{4};
  ASSERT_TRUE(store.write_file(6, f).ok());
  EXPECT_EQ(load_error(6), "block 6: signature reference 4 out of range");
  EXPECT_EQ(store.load(6).error().code(), ErrorCode::corrupt);
  // A stored hash other than the one the next block certifies.
  f = file_at(6);
  std::get<RefsCommit>(f.commit.form).sigs[0].ref = uint32_t{0};
  std::get<RefsCommit>(f.commit.form).block_hash = block_hash_of(1234);
  ASSERT_TRUE(store.write_file(6, f).ok());
  EXPECT_EQ(load_error(6), "block 6: next block certifies a different hash");
  // Next block without a last commit.
  Block b7 = block_at(7);
  b7.last_commit.reset();
  ASSERT_TRUE(store.write_file(7, full_file(b7, commit_for(7))).ok());
  std::get<RefsCommit>(f.commit.form).block_hash = block_hash_of(6);
  ASSERT_TRUE(store.write_file(6, f).ok());
  EXPECT_EQ(load_error(6), "block 6 refers to block 7 which is missing");
}

TEST_F(BlockStore, CorruptAndMalformedFiles) {
  const std::string good = json::to_text(full_file(block_at(3), commit_for(3)));
  struct Case {
    const char* name;
    std::function<void()> write;
    std::string message;
  };
  const std::string p = store.path(3);
  const std::vector<Case> cases = {
      {"not zstd", [&] { spit(p, "hello world"); },
       "block file " + p + " is corrupt: Unknown frame descriptor"},
      {"empty", [&] { spit(p, ""); }, "block file " + p + " is corrupt: Unknown frame descriptor"},
      {"truncated",
       [&] {
         std::string packed;
         (void)zstd_compress(good, packed);
         spit(p, packed.substr(0, packed.size() / 2));
       },
       "block file " + p + " is corrupt: Truncated frame"},
      {"bad json", [&] { put_text(3, "{\"block\":"); }, "unexpected end of input at line 1 column 10"},
      {"no commit", [&] { put_text(3, good.substr(0, good.find(",\"commit\"")) + "}"); },
       "missing field `commit`"},
      {"two forms", [&] { put_text(3, good.substr(0, good.size() - 2) + ",\"refs\":{}}}"); }, ""},
      {"unknown form", [&] { put_text(3, "{\"commit\":{\"half\":1}}"); },
       "unknown variant `half`, expected `full` or `refs`"},
      {"duplicate", [&] { put_text(3, good.substr(0, good.size() - 1) + ",\"block\":1}"); },
       "duplicate field `block`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.write();
    auto r = store.read_file(3);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), ErrorCode::corrupt);
    if (!c.message.empty()) {
      EXPECT_NE(r.error().message().find(c.message), std::string::npos) << r.error().message();
    }
    EXPECT_TRUE(exists(p));  // never repaired or deleted
  }
  // Unknown keys are skipped, keys in any order.
  put_text(3, "{\"x\":[1,{}],\"commit\":" + json::to_text(StoredCommit{commit_for(3)}) +
                  ",\"block\":" + json::to_text(block_at(3)) + "}");
  EXPECT_EQ((*store.load(3))->commit, commit_for(3));
}

TEST_F(BlockStore, LegacyJsonFileIsReadThenReplaced) {
  save_chain(1, 1);
  const std::string legacy = json::to_text(StoredBlock{block_at(2), commit_for(2)});
  spit(store.legacy_path(2), legacy);
  auto b = store.load(2);
  ASSERT_TRUE(b.ok() && *b);
  EXPECT_EQ((*b)->commit, commit_for(2));
  // Saving block 3 compacts 2 into the new form and deletes the legacy file.
  save_chain(3, 3);
  EXPECT_FALSE(exists(store.legacy_path(2)));
  EXPECT_FALSE(file_at(2).commit.full());
  // Saving a height over its legacy file deletes it too.
  spit(store.legacy_path(9), legacy);
  ASSERT_TRUE(store.save(block_at(9), commit_for(9)).ok());
  EXPECT_FALSE(exists(store.legacy_path(9)));
}

TEST_F(BlockStore, TmpFilesAreNeverData) {
  spit(temp_path(store.path(4)), "half a write");
  EXPECT_FALSE(*store.read_file(4));
  EXPECT_EQ(store.prune_below(10), 0u);
}

TEST_F(BlockStore, PruneStopsAtAGapAndCountsLegacyFiles) {
  EXPECT_EQ(store.prune_below(0), 0u);
  EXPECT_EQ(store.prune_below(1), 0u);
  save_chain(1, 3);
  save_chain(5, 9);
  ::unlink(store.path(6).c_str());
  spit(store.legacy_path(6), json::to_text(StoredBlock{block_at(6), commit_for(6)}));
  EXPECT_EQ(store.prune_below(10), 5u);  // 5 to 9, 6 by its legacy file; the gap at 4 ends the run
  for (uint64_t h : {1, 2, 3}) EXPECT_TRUE(exists(store.path(h)));
  for (uint64_t h : {5, 6, 7, 8, 9}) EXPECT_FALSE(exists(store.path(h)) || exists(store.legacy_path(h))) << h;
  TempDir t2;
  Store s2 = *Store::open(t2.path(), 1);
  for (uint64_t h = 1; h <= 9; ++h) ASSERT_TRUE(s2.save(block_at(h), commit_for(h)).ok());
  EXPECT_EQ(s2.prune_below(10), 9u);
}

TEST_F(BlockStore, HistoryKeepsStrippedBlocksAndEpochCertificates) {
  store.history = true;
  save_chain(1, 6);
  Block b7 = block_at(7);
  b7.header.next_validators_hash.fill(0x22);  // the last block of its set
  ASSERT_TRUE(store.save(b7, commit_for(7)).ok());
  save_chain(8, 8);
  // Before pruning, load_stripped gives what pruning will write.
  const HistoryFile before6 = **store.load_stripped(6);
  const HistoryFile before7 = **store.load_stripped(7);
  EXPECT_EQ(store.prune_below(8), 7u);
  EXPECT_FALSE(exists(store.path(7)));
  EXPECT_EQ(mode_of(store.dir + "/history"), 0700u);
  const HistoryFile h6 = **store.load_stripped(6);
  const HistoryFile h7 = **store.load_stripped(7);
  EXPECT_EQ(h6, before6);
  EXPECT_EQ(h7, before7);
  EXPECT_FALSE(h6.epoch_certificate);
  ASSERT_TRUE(h7.epoch_certificate);
  EXPECT_EQ(*h7.epoch_certificate, commit_for(7));  // rebuilt from block 8
  EXPECT_EQ(h7.block, b7.strip());
  EXPECT_FALSE(*store.load_stripped(100));
  // A history file is null-tolerant: the key may be missing.
  std::string packed;
  ASSERT_TRUE(zstd_compress("{\"block\":" + json::to_text(block_at(2).strip()) + "}", packed).ok());
  spit(store.history_path(2), packed);
  EXPECT_FALSE((*store.load_stripped(2))->epoch_certificate);
  spit(store.history_path(3), "junk");
  EXPECT_EQ(store.load_stripped(3).error().message(),
            "history file " + store.history_path(3) + " is corrupt: Unknown frame descriptor");
}

TEST_F(BlockStore, HistoryFailureStopsPruningAtThatHeight) {
  store.history = true;
  save_chain(1, 9);
  spit(store.path(6), "damaged");
  // Block 5 is compacted against block 6, so 5 is the first that cannot be
  // kept.
  EXPECT_EQ(store.prune_below(10), 4u);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], "WARN could not keep block 5 as history: block file " + store.path(6) +
                              " is corrupt: Unknown frame descriptor; not pruning it");
  for (uint64_t h = 5; h <= 9; ++h) EXPECT_TRUE(exists(store.path(h))) << h;
  EXPECT_TRUE(exists(store.history_path(4)));
  EXPECT_FALSE(exists(store.history_path(5)));
}

}  // namespace
}  // namespace qvl::store
