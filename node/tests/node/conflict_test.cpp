/*
 * Checks what a node does when a peer sends another block, with its own commit certificate, for a
 * height that is already final. The fixture stores one signed block and its validator set and
 * prepares a rival block that differs only in its timestamp. The first test covers the summing of
 * signed weight on its own. The others give the rival to the node, through on_blocks or directly
 * to check_conflict, and expect it to be ignored, its sender to be disconnected, or the node to
 * halt with both certificates on disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "json/json.h"
#include "light/signed_weight.h"
#include "node/conflict.h"
#include "sync_fixture.h"
#include "util/hex.h"

namespace qvl::nodetest {
namespace {

// A node final at height 1 whose block 1 is signed by a set of weights 11,
// 10 and 9 (keys 0, 1, 2; 30 in all, so 21 is the least weight above two
// thirds), and a peer's other block at height 1 of the same set.
struct ConflictFixture : NodeFixture {
  ConflictFixture() : NodeFixture(4, std::nullopt) {
    attach_store(store::posix_fs());
    const uint64_t weights[] = {11, 10, 9};
    for (size_t i = 0; i < 3; ++i)
      set.push_back({keys[i].address(), weights[i], keys[i].alg, keys[i].public_key});
    // The set is stored in a file named by its hash, the same hash the header carries, which ties
    // a block to the weights of its signers.
    EXPECT_TRUE(node->store->save_valset(set).ok());
    ours.block = block_for(0);
    // This must come before signing: the commit is made over the header's hash, and a later change
    // to the header would leave it naming another block.
    ours.block.header.validators_hash = types::validators_hash(set);
    ours.commit = sign(ours.block.header, {0, 1, 2});
    EXPECT_TRUE(node->store->save(ours.block, ours.commit).ok());
    // The height is set by hand, since the block was saved without being executed. It makes height
    // 1 final, so a block 1 that arrives is compared with ours instead of being applied.
    node->state.height = 1;
    theirs.block = ours.block;
    // One millisecond is enough to give the header another hash, while height, chain and validator
    // set stay equal.
    theirs.block.header.timestamp_ms += 1;
    // Keys 0 and 1 weigh 11 + 10 = 21, and 3 * 21 = 63 is above 2 * 30 = 60, so this certificate
    // is just valid.
    theirs.commit = sign(theirs.block.header, {0, 1});
  }
  // Signs for the header's own height and hash in round 0. Signers are indexes into the fixture's
  // keys, so index 3 gives a valid signature from outside the set.
  Commit sign(const types::BlockHeader& h, const std::vector<size_t>& signers) const {
    return commit_of(st(), keys, signers, h.height, 0, h.hash());
  }
  std::string file() const { return node->store->dir + "/CONFLICT-height-1.json"; }

  std::vector<types::ValidatorEntry> set;
  store::StoredBlock ours, theirs;
};

// The result is a sum and not a verdict: a commit without signers succeeds with weight 0, and
// comparing with two thirds is left to the caller. A malformed commit gives an error and no
// partial sum.
TEST(SignedWeight, SumsValidSignersOfTheSet) {
  ConflictFixture f;
  const types::BlockHeader& h = f.theirs.block.header;
  const std::string chain = f.st().chain_id;
  struct Case {
    const char* name;
    std::function<void(types::BlockHeader&, Commit&)> change;
    std::string error;  // empty: the weight below
    u128 weight;
  } cases[] = {
      {"two signers", [](auto&, auto&) {}, "", 21},
      {"an outsider counts nothing", [&](auto& hd, Commit& c) { c.sigs.push_back(f.sign(hd, {3}).sigs[0]); },
       "", 21},
      {"no signers", [](auto&, Commit& c) { c.sigs.clear(); }, "", 0},
      {"height", [](auto&, Commit& c) { c.height = 2; }, "commit is for a different height", 0},
      {"block", [](auto&, Commit& c) { c.block_hash[0] ^= 1; }, "commit is for a different block", 0},
      {"chain",
       [&](types::BlockHeader& hd, Commit& c) {
         // Changing the chain changes the header's hash, so the commit is pointed at the new hash.
         // Otherwise the commit would also be for a different block, and the chain would not be
         // the one mismatch tested.
         hd.chain_id = "other";
         c.block_hash = hd.hash();
       },
       "header is for a different chain", 0},
      {"duplicate", [](auto&, Commit& c) { c.sigs.push_back(c.sigs[0]); }, "duplicate signer in commit", 0},
      {"bad signature", [](auto&, Commit& c) { c.sigs[1].sig[0] ^= 1; }, "bad signature in commit", 0},
  };
  for (const Case& c : cases) {
    types::BlockHeader hd = h;
    Commit commit = f.theirs.commit;
    c.change(hd, commit);
    Result<u128> r = light::signed_weight(chain, f.set, hd, commit);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      EXPECT_TRUE(*r == c.weight) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

// Only a duplicate signer or a bad signature costs the peer its connection. A certificate that
// falls short, names another block or set, or cannot be compared with what is on disk is dropped
// without blaming the sender.
TEST(CheckConflict, WhatIsIgnoredAndWhoIsDisconnected) {
  struct Case {
    const char* name;
    std::function<void(ConflictFixture&)> change;
    bool disconnect;
  } cases[] = {
      {"our own block back", [](auto& f) { f.theirs = f.ours; }, false},
      {"exactly two thirds (20 of 30)",
       [](auto& f) {
         // Keys 0 and 2 weigh 11 + 9 = 20, and 3 * 20 equals 2 * 30. The rule is strictly more
         // than two thirds, so this is no conflict.
         f.theirs.commit = f.sign(f.theirs.block.header, {0, 2});
       },
       false},
      {"a certificate of another block",
       [](auto& f) { f.theirs.commit.block_hash = f.ours.block.header.hash(); }, false},
      {"another validator set, validly signed",
       [](auto& f) {
         // The hash is changed before signing, so the signatures fit the new header and the
         // validator set is the only thing that differs.
         f.theirs.block.header.validators_hash[0] ^= 1;
         f.theirs.commit = f.sign(f.theirs.block.header, {0, 1, 2});
       },
       false},
      {"our block pruned", [](auto& f) { std::filesystem::remove(f.node->store->path(1)); }, false},
      {"the set file missing",
       [](auto& f) {
         std::filesystem::remove(f.node->store->dir + "/valsets/" +
                                 hex::encode(types::validators_hash(f.set)) + ".json");
       },
       false},
      {"a duplicate signer", [](auto& f) { f.theirs.commit.sigs.push_back(f.theirs.commit.sigs[0]); }, true},
      {"a bad signature", [](auto& f) { f.theirs.commit.sigs[0].sig[4] ^= 1; }, true},
  };
  for (const Case& c : cases) {
    // A new fixture for each case, because the changes remove files and edit blocks that the next
    // case needs.
    ConflictFixture f;
    c.change(f);
    f.node->on_blocks(9, {f.theirs});
    EXPECT_FALSE(f.node->halted) << c.name;
    EXPECT_FALSE(std::filesystem::exists(f.file())) << c.name;
    EXPECT_EQ(f.wire.disconnected, c.disconnect ? std::vector<PeerId>{9} : std::vector<PeerId>{}) << c.name;
    EXPECT_EQ(f.node->state.height, 1u) << c.name;
  }
}

TEST(CheckConflict, AValidSecondCertificateWritesTheFileAndHalts) {
  ConflictFixture f;
  // A signer outside the set is skipped, not refused.
  f.theirs.commit.sigs.push_back(f.sign(f.theirs.block.header, {3}).sigs[0]);
  // A fixed clock, so that detected_at_ms in the file can be compared literally below.
  f.env.now = 1'760'000'000'123ULL;
  f.node->on_blocks(9, {f.theirs, f.theirs});
  ASSERT_TRUE(f.node->halted);
  const std::string msg =
      "two valid commits at height 1: ours " + short_hex(f.ours.block.header.hash()) + " and " +
      short_hex(f.theirs.block.header.hash()) +
      " (from peer 9); more than a third of the validators signed both. Both certificates are in " +
      f.file() + ". This node stops: do not restart it until the fault is understood.";
  EXPECT_EQ(*f.node->halted, msg);
  EXPECT_TRUE(f.logged(msg));
  EXPECT_TRUE(f.wire.disconnected.empty());
  // The walk stops at the halt: the second copy is not looked at.
  size_t errors = 0;
  // Each comparison adds 0 or 1, so this counts the error lines.
  for (const Logged& l : f.logs) errors += l.level == LogLevel::error;
  EXPECT_EQ(errors, 1u);

  std::ifstream in(f.file());
  std::stringstream text;
  text << in.rdbuf();
  auto v = json::parse(text.str());
  ASSERT_TRUE(v.ok());
  // Every object of the file, nested ones included, has its keys in
  // ascending byte order, and the layout is the two-space pretty one.
  EXPECT_EQ(text.str(), json::write_sorted(*v, json::Layout::pretty));
  EXPECT_EQ(text.str().rfind("{\n  \"detected_at_ms\": 1760000000123,\n  \"height\": 1,\n  \"ours\": {", 0),
            0u);
  std::vector<std::string> keys;
  for (const auto& m : v->as_object()) keys.emplace_back(m.name.view());
  EXPECT_EQ(keys, (std::vector<std::string>{"detected_at_ms", "height", "ours", "theirs", "what"}));
  auto member = [&](std::string_view k) {
    for (const auto& m : v->as_object())
      if (m.name.view() == k) return m.value;
    return json::Value();
  };
  // The stored certificates read back equal to the blocks as received. Theirs still includes the
  // outsider's signature, which was skipped in the weight but is kept as evidence.
  EXPECT_EQ(*json::from_value<store::StoredBlock>(member("ours")), f.ours);
  EXPECT_EQ(*json::from_value<store::StoredBlock>(member("theirs")), f.theirs);
  EXPECT_TRUE(member("what") ==
              json::Value("two valid commit certificates for different blocks at one height"));
}

TEST(CheckConflict, AFileThatCannotBeWrittenStillHalts) {
  ConflictFixture f;
  std::filesystem::create_directories(f.file());  // a folder where the file goes
  // Halting must not depend on the disk: the node stops even when the evidence cannot be saved,
  // and the message says so.
  f.node->check_conflict(9, f.theirs);
  ASSERT_TRUE(f.node->halted);
  EXPECT_NE(
      f.node->halted->find("Both certificates could NOT be written to " + f.file() + ". This node stops"),
      std::string::npos);
}

}  // namespace
}  // namespace qvl::nodetest
