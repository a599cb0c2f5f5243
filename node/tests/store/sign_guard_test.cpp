#include "store/sign_guard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "store/fault_fs.h"
#include "store/io.h"
#include "store_fixtures.h"

namespace qvl::store {
namespace {

using namespace testing;

types::Vote a_vote(uint64_t h, uint32_t r) {
  types::Vote v;
  v.vtype = types::VoteType::Precommit;
  v.height = h;
  v.round = r;
  v.block_hash = block_hash_of(h);
  v.validator = validator(1);
  v.sig = sig_bytes(h, 1);
  return v;
}

LockRecord a_lock(uint64_t h) {
  LockRecord r;
  r.height = h;
  r.locked = std::make_pair(uint32_t{1}, block_at(h));
  return r;
}

TEST(SignGuard, FreshDirectoryStartsAtZero) {
  TempDir t;
  auto g = SignGuard::open(t.path());
  ASSERT_TRUE(g.ok()) << g.error().message();
  EXPECT_EQ(g->last, SignPoint{});
  EXPECT_FALSE(g->last_vote);
  EXPECT_FALSE(g->lock);
  EXPECT_FALSE(exists(t.sub("sign_state.json")));  // nothing is created
  EXPECT_EQ(g->path, t.sub("sign_state.json"));
}

TEST(SignGuard, PersistsAndComesBackAfterARestart) {
  TempDir t;
  {
    SignGuard g = *SignGuard::open(t.path());
    g.last = {12, 0, 2};
    ASSERT_TRUE(g.persist().ok());
    ASSERT_TRUE(g.record_vote(a_vote(12, 0)).ok());
    ASSERT_TRUE(g.record_lock(a_lock(12)).ok());
  }
  EXPECT_EQ(mode_of(t.sub("sign_state.json")), 0600u);
  EXPECT_EQ(mode_of(t.sub("lock_state.json")), 0600u);
  SignGuard g = *SignGuard::open(t.path());
  EXPECT_EQ(g.last, (SignPoint{12, 0, 2}));
  EXPECT_EQ(g.last_vote, a_vote(12, 0));
  EXPECT_EQ(g.lock_at(12), a_lock(12));
  EXPECT_FALSE(g.lock_at(13));
  EXPECT_EQ(slurp(t.sub("sign_state.json")).substr(0, 54),
            "{\"last\":{\"height\":12,\"round\":0,\"step\":2},\"last_vote\":{");
}

// lock_state.json is the record's own JSON whatever the lock holds, also
// where the locked and the valid block are one block (written from one
// encoding), and reads back as the record.
TEST(SignGuard, TheLockFileIsTheRecordsJson) {
  const types::Block b = block_at(7);
  const types::Block other = block_at(8);
  struct Case {
    std::string name;
    types::RoundBlock locked, valid;
  };
  const std::vector<Case> cases = {
      {"none", std::nullopt, std::nullopt},
      {"valid only", std::nullopt, std::make_pair(uint32_t{2}, b)},
      {"locked only", std::make_pair(uint32_t{2}, b), std::nullopt},
      {"one block, one round", std::make_pair(uint32_t{3}, b), std::make_pair(uint32_t{3}, b)},
      {"one block, two rounds", std::make_pair(uint32_t{1}, b), std::make_pair(uint32_t{4}, b)},
      {"two blocks", std::make_pair(uint32_t{1}, b), std::make_pair(uint32_t{2}, other)},
  };
  for (const Case& c : cases) {
    TempDir t;
    SignGuard g = *SignGuard::open(t.path());
    const LockRecord rec{12, c.locked, c.valid};
    ASSERT_TRUE(g.record_lock(rec).ok()) << c.name;
    EXPECT_EQ(slurp(t.sub("lock_state.json")), json::to_text(rec)) << c.name;
    EXPECT_EQ((*SignGuard::open(t.path())).lock_at(12), rec) << c.name;
  }
}

// Records in a row, each reusing the texts of blocks the one before held:
// every file is still the record's own JSON, and block_text gives the
// JSON of a block the kept record holds, and nothing for any other.
TEST(SignGuard, ALaterRecordReusesTheTextsOfItsBlocks) {
  const types::Block b = block_at(7);
  const types::Block other = block_at(8);
  types::Block changed = b;  // equal header, another body: not the same block
  changed.txs.clear();
  const std::vector<LockRecord> steps = {
      {12, std::make_pair(uint32_t{0}, b), std::make_pair(uint32_t{0}, b)},
      {12, std::make_pair(uint32_t{0}, b), std::make_pair(uint32_t{1}, b)},
      {12, std::make_pair(uint32_t{0}, b), std::make_pair(uint32_t{2}, other)},
      {12, std::make_pair(uint32_t{3}, other), std::make_pair(uint32_t{3}, other)},
      {12, std::nullopt, std::make_pair(uint32_t{4}, changed)},
      {13, std::nullopt, std::nullopt},
  };
  TempDir t;
  SignGuard g = *SignGuard::open(t.path());
  EXPECT_FALSE(g.block_text(b)) << "nothing kept yet";
  for (size_t i = 0; i < steps.size(); ++i) {
    const LockRecord& rec = steps[i];
    ASSERT_TRUE(g.record_lock(rec).ok()) << i;
    EXPECT_EQ(slurp(t.sub("lock_state.json")), json::to_text(rec)) << i;
    for (const types::Block* x : std::vector<const types::Block*>{&b, &other, &changed}) {
      const bool held = (rec.locked && rec.locked->second == *x) || (rec.valid && rec.valid->second == *x);
      const std::optional<std::string_view> text = g.block_text(*x);
      EXPECT_EQ(text.has_value(), held) << i;
      if (text) {
        EXPECT_EQ(*text, json::to_text(*x)) << i;
      }
    }
  }
  // After a restart the record comes back without its texts; they are made
  // again at the next record.
  g = *SignGuard::open(t.path());
  const LockRecord again{14, std::make_pair(uint32_t{0}, b), std::nullopt};
  ASSERT_TRUE(g.record_lock(again).ok());
  EXPECT_EQ(slurp(t.sub("lock_state.json")), json::to_text(again));
}

TEST(SignGuard, RefusesPointsNotAboveTheLast) {
  SignGuard g;
  g.last = {12, 0, 2};
  EXPECT_EQ(to_string(g.last), "SignPoint { height: 12, round: 0, step: 2 }");
  const struct {
    SignPoint point;
    const char* refusal;
  } cases[] = {
      {{12, 0, 2}, "already signed the prevote of height 12 round 0; not signing it again"},
      {{12, 0, 1},
       "already signed the prevote of height 12 round 0; not signing the earlier proposal of height 12 round "
       "0"},
      {{11, 9, 3},
       "already signed the prevote of height 12 round 0; not signing the earlier precommit of height 11 "
       "round "
       "9"},
  };
  for (const auto& c : cases) EXPECT_EQ(g.check_point(c.point).error().message(), c.refusal);
  for (SignPoint p : {SignPoint{12, 0, 3}, SignPoint{12, 1, 1}, SignPoint{13, 0, 0}})
    EXPECT_TRUE(g.check_point(p).ok());

  // The point read back from the file was signed by the run before.
  TempDir t;
  SignGuard saved = *SignGuard::open(t.path());
  saved.last = {2, 0, 2};
  ASSERT_TRUE(saved.persist().ok());
  SignGuard reopened = *SignGuard::open(t.path());
  EXPECT_TRUE(reopened.last_from_before_restart());
  EXPECT_EQ(reopened.check_point({2, 0, 2}).error().message(),
            "already signed the prevote of height 2 round 0 before the restart; not signing it again");
  reopened.last = {2, 0, 3};
  EXPECT_FALSE(reopened.last_from_before_restart());
}

TEST(SignGuard, FileContents) {
  TempDir t;
  spit(t.sub("lock_state.json"), "null");
  spit(t.sub("sign_state.json"), "{\"last\":{\"height\":3,\"round\":1,\"step\":3}}");
  SignGuard g = *SignGuard::open(t.path());
  EXPECT_EQ(g.last, (SignPoint{3, 1, 3}));
  EXPECT_FALSE(g.last_vote);
  EXPECT_FALSE(g.lock);
  spit(t.sub("lock_state.json"), "{\"height\":3}");
  LockRecord three;
  three.height = 3;
  EXPECT_EQ((*SignGuard::open(t.path())).lock, three);
  for (const char* bad : {"{}", "{\"last\":{\"height\":3,\"round\":1}}", "", "{\"last\":null}"}) {
    spit(t.sub("sign_state.json"), bad);
    EXPECT_FALSE(SignGuard::open(t.path()).ok()) << bad;
  }
}

// Only a missing file counts as absent: a guard file that cannot be looked
// at or read stops start-up rather than start over from zero.
TEST(SignGuard, AnyFailureOtherThanAMissingFileFailsOpen) {
  TempDir t;
  spit(t.sub("sign_state.json"), "{\"last\":{\"height\":50,\"round\":0,\"step\":3}}");
  for (int err : {EIO, EACCES, ENOMEM, ELOOP}) {
    for (Op op : {Op::stat, Op::open, Op::read}) {
      auto fs = std::make_shared<FaultFs>(t.path());
      fs->fail(op, 1, err);
      auto g = SignGuard::open(t.path(), fs);
      ASSERT_FALSE(g.ok()) << op_name(op) << " " << err;
      EXPECT_EQ(g.error().message(), "cannot read " + t.sub("sign_state.json") + ": " + files::os_error(err));
    }
  }
  // The same for lock_state.json (its stat is the second).
  auto fs = std::make_shared<FaultFs>(t.path());
  fs->fail(Op::stat, 3, EIO);
  EXPECT_FALSE(SignGuard::open(t.path(), fs).ok());
  // A real permission problem: a folder that cannot be searched.
  if (::geteuid() != 0) {
    ::chmod(t.path().c_str(), 0600);
    EXPECT_FALSE(SignGuard::open(t.path()).ok());
    ::chmod(t.path().c_str(), 0700);
  }
  // A guard path under a file (ENOTDIR) is no missing file either.
  spit(t.sub("plain"), "");
  EXPECT_FALSE(SignGuard::open(t.sub("plain")).ok());
}

TEST(SignGuard, WritesAreDurableOrReportedFailed) {
  TempDir t;
  auto fs = std::make_shared<FaultFs>(t.path());
  SignGuard g = *SignGuard::open(t.path(), fs);
  g.last = {5, 0, 1};
  ASSERT_TRUE(g.persist().ok());
  fs->crash();  // a power cut right after: the point is there
  EXPECT_EQ((*SignGuard::open(t.path())).last, (SignPoint{5, 0, 1}));

  // A failed folder flush fails the vote, so the node does not send it.
  g = *SignGuard::open(t.path(), fs);
  g.last = {5, 0, 2};
  ASSERT_TRUE(g.persist().ok());
  fs->fail(Op::fsync, 2, EIO);
  const Status s = g.record_vote(a_vote(5, 0));
  EXPECT_EQ(s.error().message(), "cannot write the double-sign guard " + t.sub("sign_state.json") +
                                     ": directory fsync: " + files::os_error(EIO));
  EXPECT_EQ(g.last_vote, a_vote(5, 0));  // kept in memory

  // A failed lock write keeps the previous record, and the text of its block.
  ASSERT_TRUE(g.record_lock(a_lock(5)).ok());
  fs->fail(Op::rename, 1, ENOSPC);
  EXPECT_EQ(
      g.record_lock(a_lock(6)).error().message(),
      "cannot write the double-sign guard " + t.sub("lock_state.json") + ": " + files::os_error(ENOSPC));
  EXPECT_EQ(g.lock_at(5), a_lock(5));
  EXPECT_FALSE(g.lock_at(6));
  EXPECT_EQ(g.block_text(a_lock(5).locked->second), json::to_text(a_lock(5).locked->second));
  EXPECT_FALSE(g.block_text(a_lock(6).locked->second));

  // The record is written in pieces; a power cut after it finds it whole.
  ASSERT_TRUE(g.record_lock(a_lock(7)).ok());
  fs->crash();
  EXPECT_EQ((*SignGuard::open(t.path())).lock_at(7), a_lock(7));
  EXPECT_EQ(slurp(t.sub("lock_state.json")), json::to_text(a_lock(7)));
}

}  // namespace
}  // namespace qvl::store
