/*
 * Checks Merkle proofs at two levels: one proof in one tree, and a state proof that links a state
 * root through a section root to an outer tree and, if needed, to a tree nested in one of its
 * values. Names and Ledger build small real trees, and valid proofs from them must verify. The
 * refusal tests then damage a copy of a valid proof, or change the claim made with it, and compare
 * the exact error message. Those messages also show which check refuses first, so reordering the
 * checks in verify can break these tests.
 */
#include "smt/proof.h"

#include <gtest/gtest.h>

#include "crypto/enc.h"
#include "crypto/hash.h"
#include "smt/merkle_map.h"
#include "support/fixtures.h"
#include "util/hex.h"

namespace qvl {
namespace {

using testkit::filled_addr;

// A tree of names (tag 12) with three owners, and proofs in it.
struct Names {
  MerkleMap<std::string, Address, 12> map;
  Names() {
    for (const char* n : {"alice", "bob", "carol", "dan", "erin", "frank", "grace", "heidi", "ivan", "judy",
                          "mallory", "niaj", "olivia", "peggy", "rupert", "sybil"}) {
      Address a;
      // The sixteen names start with different letters, so the owners differ as well; alice's
      // address is 0x61 repeated.
      a.bytes.fill(static_cast<uint8_t>(n[0]));
      map.insert(n, a);
    }
  }
  Bytes owner(const std::string& n) const { return TreeValue<Address>::leaf_bytes(map.at(n)); }
};

ByteView bytes_of(const std::string& s) { return as_bytes(s); }

TEST(SmtProofVerify, AcceptsPresenceAndAbsence) {
  Names t;
  const Hash root = t.map.root();
  // Passing a value claims presence; passing nullopt, as in the second loop, claims absence.
  for (const std::string n : {"alice", "bob", "carol"}) {
    const Bytes v = t.owner(n);
    EXPECT_TRUE(t.map.prove(n).verify(root, 12, bytes_of(n), ByteView(v)).ok()) << n;
  }
  for (const std::string n : {"dave", "", "alicia"})
    EXPECT_TRUE(t.map.prove(n).verify(root, 12, bytes_of(n), std::nullopt).ok()) << n;
}

// Each way a proof can fail to show what it claims, with its message.
TEST(SmtProofVerify, RefusesWhatItDoesNotProve) {
  Names t;
  const Hash root = t.map.root();
  const Bytes alice = t.owner("alice");
  const SmtProof present = t.map.prove("alice");
  // The tampered proof below changes siblings[0], so there must be at least one.
  ASSERT_FALSE(present.siblings.empty());
  // An absence proof that ends at another key's leaf, and one that ends in
  // an empty subtree.
  SmtProof at_leaf, at_empty;
  std::string leaf_key, empty_key;
  // Where an absence proof ends depends on the key's hashed path, so keys are tried until both
  // kinds have turned up. A leaf in the proof means it stopped at another key.
  for (int i = 0; i < 5000 && (leaf_key.empty() || empty_key.empty()); ++i) {
    std::string k = "x" + std::to_string(i);
    SmtProof p = t.map.prove(k);
    if (p.leaf && leaf_key.empty()) leaf_key = k, at_leaf = p;
    if (!p.leaf && empty_key.empty()) empty_key = k, at_empty = p;
  }
  ASSERT_FALSE(leaf_key.empty());
  ASSERT_FALSE(empty_key.empty());

  SmtProof too_long = present;
  // A path has 256 bits, so 257 siblings is the first length that cannot fit.
  too_long.siblings.resize(257);
  SmtProof tampered = present;
  tampered.siblings[0][0] ^= 1;
  // The flip changes a bit in the first byte of the leaf's path. The added sibling keeps the proof
  // at least one level deep, because at depth zero the leaf need not share any bits with the key.
  SmtProof misplaced = at_leaf;  // the other leaf no longer agrees with the path
  misplaced.leaf->path[0] ^= 0x80;
  misplaced.siblings.push_back(Hash{});
  Bytes wrong_value = alice;
  wrong_value[0] ^= 1;

  struct Case {
    const char* name;
    const SmtProof* proof;
    std::string key;
    std::optional<Bytes> value;
    const char* error;
  };
  // In the last case, at_empty is a valid proof used for the wrong key. It carries no leaf to
  // compare, so the mismatch appears only when hashing up along alice's path gives another root.
  const Case cases[] = {
      {"too many siblings", &too_long, "alice", alice, "proof too long"},
      {"absent but claimed present", &at_empty, empty_key, alice, "the proof shows the key is absent"},
      {"another key's leaf claimed present", &at_leaf, leaf_key, alice,
       "the proof ends at another key's leaf"},
      {"wrong value", &present, "alice", wrong_value, "the value does not match the proven leaf"},
      {"present but claimed absent", &present, "alice", std::nullopt, "the proof shows the key is present"},
      {"other leaf off the path", &misplaced, leaf_key, std::nullopt,
       "the other leaf is not on this key's path"},
      {"tampered sibling", &tampered, "alice", alice, "the proof does not lead to the root"},
      {"absence proof of another key", &at_empty, "alice", std::nullopt,
       "the proof does not lead to the root"},
  };
  for (const Case& c : cases) {
    std::optional<ByteView> v;
    if (c.value) v = ByteView(*c.value);
    Status s = c.proof->verify(root, 12, bytes_of(c.key), v);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().message(), c.error) << c.name;
  }
  // The right proof against another tree's root or tag fails at the root.
  EXPECT_EQ(present.verify(Hash{}, 12, bytes_of("alice"), ByteView(alice)).error().message(),
            "the proof does not lead to the root");
  // The tag is hashed into the path, so under tag 11 the same name has another path and alice's
  // own leaf looks like another key's.
  EXPECT_EQ(present.verify(root, 11, bytes_of("alice"), ByteView(alice)).error().message(),
            "the proof ends at another key's leaf");
}

TEST(SmtProofVerify, EmptyTreeAbsenceHasNoSiblingsAndOnlyProvesAbsenceInAnEmptyTree) {
  MerkleMap<std::string, Address, 12> empty;
  SmtProof p = empty.prove("abc");
  EXPECT_TRUE(p.siblings.empty());
  EXPECT_FALSE(p.leaf);
  // With no leaf and no siblings there is nothing to hash, so the proof can lead only to the empty
  // root, Hash{}.
  EXPECT_TRUE(p.verify(Hash{}, 12, as_bytes("abc"), std::nullopt).ok());
  Names t;
  EXPECT_EQ(p.verify(t.map.root(), 12, as_bytes("abc"), std::nullopt).error().message(),
            "the proof does not lead to the root");
}

// A stand-in for the ledger: sections 10 (assets) and 5 (validators) are
// trees whose values end with nested roots.
struct Ledger {
  struct Asset {
    MerkleMap<Address, uint64_t, 101> balances;
    Bytes leaf_bytes() const {
      // The nested root must stay last in the leaf bytes, since nested() reads it from the final
      // 32 bytes.
      Hash r = balances.root();
      return Enc().str("asset").hash32(r).finish();
    }
  };
  MerkleMap<uint64_t, Asset, 10> assets;
  std::vector<Hash> sections() const {
    std::vector<Hash> s(13);
    // Sections 0 to 3 get differing filler hashes and 10 the real tree root; the other eight stay
    // Hash{}.
    for (size_t i = 0; i < 4; ++i) s[i] = crypto::sha3(Bytes{static_cast<uint8_t>(i)});
    s[10] = assets.root();
    return s;
  }
  StateProof prove_balance(uint64_t asset, const Address& holder) const {
    StateProof p;
    p.height = 7;
    p.steps.push_back(assets.prove_step(asset));
    // Steps run from the outer tree inward. An absent asset has no balance tree to look in, so its
    // proof ends after one step.
    if (const Asset* a = assets.find(asset)) p.steps.push_back(a->balances.prove_step(holder));
    p.sections = sections();
    p.state_root = state_root_of(p.sections);
    return p;
  }
  // The decoder stand-in: the last 32 bytes of an asset's leaf bytes.
  static Result<Hash> nested(uint8_t outer, uint8_t inner, ByteView v) {
    // The length is checked before v.end() - 32 is formed, which would otherwise point before the
    // start of a short value.
    if (outer != 10 || inner != 101 || v.size() < 32) return Error("bad nested value");
    Hash h;
    std::copy(v.end() - 32, v.end(), h.begin());
    return h;
  }
};

TEST(StateRootOf, HashesTagCountAndSections) {
  const Bytes empty_input = {'Q', 'V', 'L', '-', 'S', 'T', 'A', 'T', 'E', 0, 0, 0, 0};
  EXPECT_EQ(state_root_of({}), crypto::sha3(empty_input));
  std::vector<Hash> s(13, Hash{});
  // Swapping the last zero for 13 shows that the count is four bytes, most significant first. The
  // total is 9 tag bytes + 4 + 13 * 32 = 429.
  Bytes in(empty_input.begin(), empty_input.end() - 1);
  in.push_back(13);
  in.resize(in.size() + 13 * 32, 0);
  EXPECT_EQ(in.size(), 429u);
  EXPECT_EQ(state_root_of(s), crypto::sha3(in));
}

TEST(StateProofVerify, TwoStepBalanceProof) {
  Ledger l;
  Ledger::Asset a;
  a.balances.insert(filled_addr(1), 500);
  a.balances.insert(filled_addr(2), 70);
  l.assets.insert(3, a);
  // A second asset gives the outer tree another leaf, so the proof for asset 3 has a sibling to
  // hash with.
  l.assets.insert(4, Ledger::Asset{});

  StateProof p = l.prove_balance(3, filled_addr(2));
  auto r = verify_state_proof(p.state_root, p, Ledger::nested);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[1], TreeValue<uint64_t>::leaf_bytes(70));

  StateProof absent_holder = l.prove_balance(3, filled_addr(9));
  r = verify_state_proof(absent_holder.state_root, absent_holder, Ledger::nested);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // An absent holder still takes two steps: the asset is present, and only the second result is
  // empty.
  EXPECT_FALSE((*r)[1]);

  StateProof absent_asset = l.prove_balance(99, filled_addr(1));
  ASSERT_EQ(absent_asset.steps.size(), 1u);
  r = verify_state_proof(absent_asset.state_root, absent_asset, Ledger::nested);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE((*r)[0]);
}

TEST(StateProofVerify, RefusalsInOrder) {
  Ledger l;
  Ledger::Asset a;
  a.balances.insert(filled_addr(1), 5);
  a.balances.insert(filled_addr(2), 6);
  l.assets.insert(3, a);
  l.assets.insert(4, Ledger::Asset{});
  const StateProof good = l.prove_balance(3, filled_addr(1));
  const Hash root = good.state_root;

  // Each case starts from a fresh copy of the valid proof, so the change it makes is the only
  // thing that can cause the refusal.
  auto with = [&](auto change) {
    StateProof p = good;
    change(p);
    return p;
  };
  struct Case {
    const char* name;
    StateProof proof;
    Hash root;
    const char* error;
  };
  const StateProof absent_asset = l.prove_balance(8, filled_addr(1));
  const Case cases[] = {
      {"other root", good, Hash{}, "the proof is for another state root"},
      {"12 sections", with([](StateProof& p) {
         // The state root is hashed again over the 12 sections left, and the case passes that same
         // root in, so only the section count is wrong.
         p.sections.pop_back();
         p.state_root = state_root_of(p.sections);
       }),
       state_root_of(std::vector<Hash>(good.sections.begin(), good.sections.end() - 1)),
       "a state proof carries 13 section roots"},
      {"sections changed", with([](StateProof& p) { p.sections[0][0] ^= 1; }), root,
       "the section roots do not hash to the state root"},
      {"no steps", with([](StateProof& p) { p.steps.clear(); }), root, "a state proof has one or two steps"},
      {"three steps", with([](StateProof& p) { p.steps.push_back(p.steps[1]); }), root,
       "a state proof has one or two steps"},
      {"section 3", with([](StateProof& p) { p.steps[0].tree = 3; }), root,
       "step 0: section 3 is not a tree"},
      {"section 13", with([](StateProof& p) { p.steps[0].tree = 13; }), root,
       "step 0: section 13 is not a tree"},
      {"absence then a step", with([&](StateProof& p) { p.steps[0] = absent_asset.steps[0]; }), root,
       "step 0 proves an absence; nothing can follow it"},
      {"tree 100 under 10", with([](StateProof& p) { p.steps[1].tree = 100; }), root,
       "tree 100 is not inside tree 10"},
      {"bad first step", with([](StateProof& p) { p.steps[0].proof.siblings.back()[5] ^= 1; }), root,
       "the proof does not lead to the root"},
      {"bad second step", with([](StateProof& p) { p.steps[1].value->at(7) ^= 1; }), root,
       "the value does not match the proven leaf"},
  };
  for (const Case& c : cases) {
    auto r = verify_state_proof(c.root, c.proof, Ledger::nested);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
  // The nested decoder's failure passes through.
  StateProof p = good;
  // The valid proof has two steps, so verification has to ask the decoder for the inner root; a
  // one-step proof would have no use for it.
  auto r = verify_state_proof(
      root, p, [](uint8_t, uint8_t, ByteView) -> Result<Hash> { return Error("encoding ends early"); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "encoding ends early");
}

}  // namespace
}  // namespace qvl
