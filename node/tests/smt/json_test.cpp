/*
 * Checks the JSON forms of the Merkle containers and of proofs: the text written, what reading it
 * gives back, and which inputs are refused. Containers go through json::to_text and
 * json::from_text, while proofs are turned into a JSON value first and then written. What was read
 * back is judged mostly by its root, size or next id, so an entry lost or altered on the way shows
 * up even where the text looks right. Many expected texts are spelled out in full, so a change of
 * member order, spacing or error wording fails here.
 */
#include <gtest/gtest.h>

#include "crypto/enc.h"
#include "json/json.h"
#include "smt/merkle_map.h"
#include "smt/merkle_queue.h"
#include "smt/merkle_set.h"
#include "smt/proof.h"
#include "support/fixtures.h"
#include "types/json_forms.h"
#include "util/hex.h"

namespace qvl {
namespace {

using testkit::addr;

using Balances = MerkleMap<Address, uint64_t, 101>;
using Ids = MerkleMap<uint64_t, uint64_t, 10>;
using NameMap = MerkleMap<std::string, Address, 12>;

TEST(MerkleMapJson, MembersInAscendingKeyOrder) {
  Ids ids;
  for (uint64_t k : {2, 10, 9}) ids.insert(k, k * 10);
  EXPECT_EQ(json::to_text(ids), R"({"2":20,"9":90,"10":100})");  // numeric, not text, order
  EXPECT_EQ(json::to_text(Ids{}), "{}");

  NameMap names;
  // The later name goes in first, so the expected text shows sorting by key and not by insertion.
  names.insert("bob", addr(1, 2));
  names.insert("alice", addr(1, 3));
  EXPECT_EQ(json::to_text(names), "{\"alice\":\"" + hex::encode(addr(1, 3).bytes) + "\",\"bob\":\"" +
                                      hex::encode(addr(1, 2).bytes) + "\"}");
  Balances b;
  b.insert(addr(1, 9), 5);
  b.insert(addr(1, 4), 7);
  EXPECT_EQ(json::to_text(b),
            "{\"" + hex::encode(addr(1, 4).bytes) + "\":7,\"" + hex::encode(addr(1, 9).bytes) + "\":5}");
}

TEST(MerkleMapJson, WritingNeitherFlushesNorLocks) {
  Ids ids;
  ids.insert(1, 1);
  (void)json::to_text(ids);
  // The insert left the map behind its tree. A flush inside to_text would have cleared that.
  EXPECT_TRUE(ids.behind());
}

TEST(MerkleMapJson, ReadsBackThroughFromMap) {
  Ids ids;
  // Keys run from 0 to 203 in steps of 7, so one-, two- and three-digit names are mixed and their
  // text order differs from the numeric one.
  for (uint64_t k = 0; k < 30; ++k) ids.insert(k * 7, k);
  auto back = json::from_text<Ids>(json::to_text(ids));
  ASSERT_TRUE(back.ok()) << back.error().text();
  // This has to be asked before root(), which flushes and so clears it.
  EXPECT_TRUE(back->behind());  // every key marked, nothing hashed yet
  EXPECT_EQ(back->root(), ids.root());
  EXPECT_EQ(back->tracked_total(), ids.tracked_total());

  // A name given twice keeps its later value.
  auto dup = json::from_text<Ids>(R"({"5":1,"5":2})");
  ASSERT_TRUE(dup.ok());
  EXPECT_EQ(dup->size(), 1u);
  EXPECT_EQ(dup->at(5), 2u);
}

TEST(MerkleMapJson, RefusalsComeFromTheFacilityAndTheKeyAndValueReaders) {
  struct Case {
    std::string text;
    // Null means that only the refusal is checked, not its wording.
    const char* error;
  };
  const Case cases[] = {
      {"[]", "invalid type: sequence, expected a map at line 1 column 1"},
      {R"({"07":1})", nullptr},  // leading zero: no id
      {R"({"x":1})", nullptr},
      {R"({"1":"a"})", nullptr},
  };
  for (const Case& c : cases) {
    auto r = json::from_text<Ids>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    if (c.error) {
      EXPECT_EQ(r.error().text(), c.error) << c.text;
    }
  }
  // Good hex, but a single byte, so the refusal comes from the address reader and not from the hex
  // or JSON parsing.
  auto bad_addr = json::from_text<Balances>(R"({"00":1})");
  ASSERT_FALSE(bad_addr.ok());
  EXPECT_NE(bad_addr.error().text().find("address must be 33 bytes"), std::string::npos)
      << bad_addr.error().text();
}

TEST(MerkleSetJson, ArrayOfMembersAndDuplicatesReadOnce) {
  using Frozen = MerkleSet<Address, 102>;
  Frozen s;
  EXPECT_EQ(json::to_text(s), "[]");
  s.insert(addr(1, 7));
  s.insert(addr(1, 3));
  EXPECT_EQ(json::to_text(s),
            "[\"" + hex::encode(addr(1, 3).bytes) + "\",\"" + hex::encode(addr(1, 7).bytes) + "\"]");
  const std::string a = "\"" + hex::encode(addr(1, 5).bytes) + "\"";
  // The same member twice gives size 1 and the root of a set that had it inserted once, so the
  // repeat leaves no trace in the tree.
  auto twice = json::from_text<Frozen>("[" + a + "," + a + "]");
  ASSERT_TRUE(twice.ok()) << twice.error().text();
  EXPECT_EQ(twice->size(), 1u);
  Frozen once;
  once.insert(addr(1, 5));
  EXPECT_EQ(twice->root(), once.root());
  EXPECT_FALSE(json::from_text<Frozen>(R"(["zz"])").ok());
}

// One figure serves as both the hashed leaf bytes and the tracked amount, so a misread amount
// would change the root and the total alike.
struct QueuedUnbond {
  uint64_t amount = 0;
  Bytes leaf_bytes() const { return Enc().u64(amount).finish(); }
  u128 tracked_amount() const { return amount; }
};
// The unnamed pointer carries only the type, which selects this overload; nothing is read through
// it.
constexpr auto json_codec(QueuedUnbond*) {
  return json::record<QueuedUnbond>("Unbonding", json::field("amount", &QueuedUnbond::amount));
}
using UnbondQueue = MerkleQueue<QueuedUnbond, 6>;

TEST(MerkleQueueJson, NextIdThenEntriesInNumericOrder) {
  UnbondQueue q = UnbondQueue::from_parts(11, {{9, {90}}, {10, {100}}});
  EXPECT_EQ(json::to_text(q), R"({"next_id":11,"entries":{"9":{"amount":90},"10":{"amount":100}}})");
  // Dropping every entry keeps next_id at 11. It has to be written even then, since nothing in an
  // empty queue would let a reader work it out.
  q.retain([](const QueuedUnbond&) { return false; });
  const std::string emptied = json::to_text(q);
  EXPECT_EQ(emptied, R"({"next_id":11,"entries":{}})");
  auto back = json::from_text<UnbondQueue>(emptied);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->next_id(), 11u);
  EXPECT_TRUE(back->empty());
}

TEST(MerkleQueueJson, ReaderRules) {
  // An unknown member is skipped whole, nested values included, and entries may come before
  // next_id.
  auto extra =
      json::from_text<UnbondQueue>(R"({"note":[1,{"x":2}],"entries":{"3":{"amount":1}},"next_id":4})");
  ASSERT_TRUE(extra.ok()) << extra.error().text();
  EXPECT_EQ(extra->next_id(), 4u);
  EXPECT_EQ(extra->tracked_total(), 1u);
  // The array form gives the same two fields by position, next_id first. The equal root shows that
  // the entry was read alike in both forms.
  auto array_form = json::from_text<UnbondQueue>(R"([4,{"3":{"amount":1}}])");
  ASSERT_TRUE(array_form.ok()) << array_form.error().text();
  EXPECT_EQ(array_form->root(), extra->root());
  // next_id is taken as given, even below the ids present.
  auto low = json::from_text<UnbondQueue>(R"({"next_id":0,"entries":{"3":{"amount":1}}})");
  ASSERT_TRUE(low.ok());
  EXPECT_EQ(low->next_id(), 0u);

  struct Case {
    const char* text;
    const char* error;
  };
  // Columns are part of what is checked. A missing field is reported at the closing brace, column
  // 13 of the first text, because only there is it known to be missing; a duplicate is reported
  // right after its second name, before the value.
  const Case cases[] = {
      {R"({"next_id":4})", "missing field `entries` at line 1 column 13"},
      {R"({})", "missing field `next_id` at line 1 column 2"},
      {R"({"next_id":1,"next_id":2,"entries":{}})", "duplicate field `next_id` at line 1 column 23"},
      {R"([4])", "invalid length 1, expected struct MerkleQueue with 2 elements at line 1 column 3"},
      {R"("q")", "invalid type: string \"q\", expected struct MerkleQueue at line 1 column 3"},
  };
  for (const Case& c : cases) {
    auto r = json::from_text<UnbondQueue>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
  // A negative number is no unsigned id, and an entry id with a leading zero is refused just as a
  // map key is.
  EXPECT_FALSE(json::from_text<UnbondQueue>(R"({"next_id":-1,"entries":{}})").ok());
  EXPECT_FALSE(json::from_text<UnbondQueue>(R"({"next_id":1,"entries":{"01":{"amount":1}}})").ok());
}

TEST(ProofJson, MembersSortedByNameAndNullsWritten) {
  NameMap empty;
  // In an empty tree the proof of absence has neither a leaf nor siblings. The key is written as
  // the hex of its plain bytes: 61, 62, 63 for "abc", with no length in front.
  const ProofStep absent = empty.prove_step("abc");
  EXPECT_EQ(json::write(to_json_value(absent)),
            R"({"key":"616263","proof":{"leaf":null,"siblings":[]},"tree":12,"value":null})");

  NameMap one;
  one.insert("abc", addr(1, 1));
  const ProofStep present = one.prove_step("abc");
  // A lone entry needs no siblings. The proof's leaf holds the key's path and the hash of the
  // value's bytes, while the step's own value carries those bytes themselves.
  const std::string path = hex::encode(NameMap::key_path("abc"));
  const std::string vh = hex::encode(crypto::sha3(addr(1, 1).bytes));
  EXPECT_EQ(json::write(to_json_value(present)),
            "{\"key\":\"616263\",\"proof\":{\"leaf\":{\"path\":\"" + path + "\",\"value_hash\":\"" + vh +
                "\"},\"siblings\":[]},\"tree\":12,\"value\":\"" + hex::encode(addr(1, 1).bytes) + "\"}");
}

TEST(ProofJson, StateProofOrderAndRoundTrip) {
  NameMap names;
  for (int i = 0; i < 9; ++i) names.insert("n" + std::to_string(i), addr(1, static_cast<uint8_t>(i)));
  StateProof p;
  p.height = 42;
  p.block_hash.fill(0xbb);
  // Thirteen sections have the indexes 0 to 12, and the names map is tree 12, so its root goes
  // into the last one.
  p.sections.assign(13, Hash{});
  p.sections[12] = names.root();
  // Computed only after the section is filled; done earlier it would cover a zero root for the
  // names and the proof would not verify against it.
  p.state_root = state_root_of(p.sections);
  p.steps.push_back(names.prove_step("n3"));
  const std::string text = json::write(to_json_value(p));
  EXPECT_EQ(text.rfind("{\"block_hash\":\"bbbb", 0), 0u) << text;
  const size_t h = text.find("\"height\":42"), s = text.find("\"sections\":["),
               r = text.find("\"state_root\":"), st = text.find("\"steps\":[{\"key\":");
  EXPECT_TRUE(h < s && s < r && r < st) << text;
  EXPECT_EQ(json::write(to_json_value(p)), text);  // byte-identical each time

  auto back = json::from_text<StateProof>(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, p);
  // The callback answers with an error because the only step is in a top-level tree and needs no
  // nested one.
  auto values = verify_state_proof(p.state_root, *back, [](uint8_t, uint8_t, ByteView) -> Result<Hash> {
    return Error("no nested trees here");
  });
  ASSERT_TRUE(values.ok()) << values.error().message();
  // "n3" was inserted with the address made from 3, so the one verified value must be that
  // address's leaf bytes.
  EXPECT_EQ((*values)[0], TreeValue<Address>::leaf_bytes(addr(1, 3)));
}

}  // namespace
}  // namespace qvl
