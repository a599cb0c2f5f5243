// Ledger records: leaf-byte lengths, JSON forms and both reading paths.
#include <gtest/gtest.h>

#include "json/json.h"
#include "state/state.h"
#include "state_gen.h"
#include "util/hex.h"

namespace qvl {
namespace {

using testgen::addr;

// Reads straight from text. A refused read marks the test as failed but returns a default T, so
// the caller goes on and its own comparisons run too.
template <typename T>
T from_text(std::string_view text) {
  auto r = json::from_text<T>(text);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  return r.ok() ? std::move(*r) : T{};
}

// Returns the word "ok" when the read succeeds, so a case that looks for a piece of an error
// message fails if the input is accepted.
template <typename T>
std::string text_error(std::string_view text) {
  auto r = json::from_text<T>(text);
  return r.ok() ? "ok" : r.error().text();
}

// Takes the second reading path: the text is parsed into a generic value first, and T is read from
// that. Text that does not parse gives "not json", which keeps syntax errors apart from refusals
// by T.
template <typename T>
std::string buffered_error(std::string_view text) {
  auto v = json::parse(text);
  if (!v.ok()) return "not json";
  auto r = json::from_buffered<T>(*v);
  return r.ok() ? "ok" : r.error().text();
}

// The key has the length its algorithm asks for, so leaf sizes come out as for a real validator,
// though its bytes are all 7.
ValidatorInfo validator(Alg alg, bool pending) {
  ValidatorInfo v;
  v.alg = alg;
  v.pubkey = Bytes(alg.public_key_size(), 7);
  v.stake = 5;
  if (pending) v.pending_commission = PendingCommission{700, 9};
  return v;
}

// Leaf bytes feed the state root, so a changed length means a changed root for the same ledger.
// Sizes are pinned for each optional part both absent and present.
TEST(Records, LeafByteLengths) {
  struct Case {
    const char* what;
    Bytes leaf;
    size_t size;
  };
  const Address a = addr(1);
  Recovery r{types::AccountKey{Alg::SlhDsaSha2_128s, Bytes(32, 1)}, {a}, std::nullopt};
  Recovery r_set = r;
  // Differs from r only in having a time set, which accounts for the 8 bytes between 75 and 83.
  r_set.execute_at_ms = 5;
  Asset asset;
  asset.meta = types::AssetMeta{"Gold", "GLD", 2, ""};
  types::Account bare, vested, named;
  vested.vesting = types::Vesting{1, 2, 3};
  named.name = "abc";
  // The sizes can be checked against each other. A validator takes 176 bytes plus its key: 176 +
  // 32 = 208, 176 + 1312 = 1488, 176 + 1952 = 2128, and a pending commission adds 16. An address
  // takes 33 bytes, which is the gap between 58 and 91 for unbonding. A delayed action starts with
  // 33 + 8 + 1 = 42 bytes, so a bond with one 8-byte amount is 50 and a delegate with a further
  // address is 83. An allowance of 0 still takes its 8 bytes, unlike an absent one.
  const Case cases[] = {
      {"validator slh", validator(Alg::SlhDsaSha2_128s, false).leaf_bytes(), 208},
      {"validator ml-dsa-44", validator(Alg::MlDsa44, false).leaf_bytes(), 1488},
      {"validator ml-dsa-65", validator(Alg::MlDsa65, false).leaf_bytes(), 2128},
      {"validator ml-dsa-65 + commission", validator(Alg::MlDsa65, true).leaf_bytes(), 2144},
      {"delegation", Delegation{1, 2, 3}.leaf_bytes(), 40},
      {"unbonding", Unbonding{a, 1, 2, std::nullopt, 0}.leaf_bytes(), 58},
      {"unbonding with validator", Unbonding{a, 1, 2, a, 0}.leaf_bytes(), 91},
      {"pending transfer", Pending{a, 1, pending::Transfer{a, 1}}.leaf_bytes(), 83},
      {"pending asset_transfer", Pending{a, 1, pending::AssetTransfer{1, a, 1}}.leaf_bytes(), 91},
      {"pending htlc_lock", Pending{a, 1, pending::HtlcLock{a, 1, {}, 2}}.leaf_bytes(), 123},
      {"pending bond", Pending{a, 1, pending::Bond{5}}.leaf_bytes(), 50},
      {"pending delegate", Pending{a, 1, pending::Delegate{a, 1}}.leaf_bytes(), 83},
      {"pending mint", Pending{a, 1, pending::Mint{1, a, 1}}.leaf_bytes(), 91},
      {"pending burn", Pending{a, 1, pending::Burn{1, 1}}.leaf_bytes(), 58},
      {"pending update_asset", Pending{a, 1, pending::UpdateAsset{1, true, false, std::nullopt}}.leaf_bytes(),
       53},
      {"pending update_asset + allowance",
       Pending{a, 1, pending::UpdateAsset{1, true, false, 0}}.leaf_bytes(), 61},
      {"pending unfreeze", Pending{a, 1, pending::Unfreeze{1, a}}.leaf_bytes(), 83},
      {"pending set_safety (45-byte safety)", Pending{a, 1, pending::SetSafety{}}.leaf_bytes(), 42 + 45},
      {"recovery", r.leaf_bytes(), 75},
      {"recovery scheduled", r_set.leaf_bytes(), 83},
      {"cool-down without guardians", RecoveryCooldown{1, {}}.leaf_bytes(), 12},
      {"asset", asset.leaf_bytes(), 183},
      {"htlc", Htlc{}.leaf_bytes(), 130},
      {"account bare", account_leaf_bytes(bare), 44},
      {"account vested", account_leaf_bytes(vested), 68},
      {"account named abc", account_leaf_bytes(named), 51},
  };
  for (const Case& c : cases) EXPECT_EQ(c.leaf.size(), c.size) << c.what;
}

// Pins the layout itself, not just the length of 50: address, time, one tag byte, amount. The
// eight bytes of the time all differ, so a swapped byte order would show.
TEST(Records, BondLeafByteForByte) {
  const Address a = addr(1);
  const Bytes leaf = Pending{a, 0x0102030405060708ULL, pending::Bond{5}}.leaf_bytes();
  EXPECT_EQ(hex::encode(leaf), a.to_hex() +
                                   "0102030405060708"
                                   "04"
                                   "0000000000000005");
}

TEST(Records, ValidatorLeafCarriesPendingCommissionAndDelegationsRoot) {
  // With a 32-byte key the presence byte checked below falls at offset 102 + 32 = 134.
  ValidatorInfo v = validator(Alg::SlhDsaSha2_128s, true);
  Bytes leaf = v.leaf_bytes();
  // Offset 102 + L: the presence byte, then the two values.
  EXPECT_EQ(leaf[102 + 32], 1);
  // The leaf ends with the root of the delegations table, which is 32 zero bytes while the table
  // is empty.
  EXPECT_EQ(Bytes(leaf.end() - 32, leaf.end()), Bytes(32, 0));  // no delegations
  v.delegators.set(addr(2), Delegation{1, 0, 0});
  const Bytes with = v.leaf_bytes();
  EXPECT_NE(Bytes(with.end() - 32, with.end()), Bytes(32, 0));
  // The root was already computed for the leaf above. A change made through the pointer from
  // get_mut must still reach the next leaf, so a root kept from before must not be reused.
  v.delegators.get_mut(addr(2))->shares = 2;
  EXPECT_NE(v.leaf_bytes(), with);
}

TEST(Records, AssetBalanceChangeMovesOnlyTheBalancesRoot) {
  Asset a;
  a.meta = types::AssetMeta{"Gold", "GLD", 2, ""};
  const Bytes empty = a.leaf_bytes();
  // Two 32-byte roots close the leaf, both zero while their tables are empty.
  EXPECT_EQ(Bytes(empty.end() - 64, empty.end()), Bytes(64, 0));
  a.balances.set(addr(1), 5);
  const Bytes one = a.leaf_bytes();
  // Sets the same holder again with another amount, so the number of entries stays at one and just
  // the value differs.
  a.balances.set(addr(1), 6);
  const Bytes two = a.leaf_bytes();
  ASSERT_EQ(one.size(), two.size());
  size_t first_diff = 0;
  while (one[first_diff] == two[first_diff]) ++first_diff;
  // All bytes before the two roots are equal, so the first difference lies in the closing 64
  // bytes. The check below then rules out the last 32, which leaves the first of the two roots as
  // the one that moved.
  EXPECT_GE(first_diff, one.size() - 64);
  EXPECT_EQ(Bytes(one.end() - 32, one.end()), Bytes(two.end() - 32, two.end()));
}

// Compares whole strings, so field order, spacing and the choice between leaving a field out and
// writing null are all pinned.
TEST(Records, JsonForms) {
  const std::string A = addr(1).to_hex();
  struct Case {
    const char* what;
    std::string written;
    std::string expected;
  };
  ValidatorInfo bare = validator(Alg::SlhDsaSha2_128s, false);
  // A one-byte key keeps the expected text short; the writer prints it as it is, without holding
  // it to the algorithm's length.
  bare.pubkey = Bytes{0xab};
  Recovery rec{types::AccountKey{Alg::SlhDsaSha2_128s, Bytes{1}}, {}, std::nullopt};
  // Absent values are not treated alike. A zero height, a missing validator and a missing
  // allowance are left out, while a recovery without a time writes null. A validator's stake,
  // counters and jailed flag appear even at zero or false, but its delegation and commission
  // fields do not. The sorted form orders members by name, which puts "amount" before "type",
  // whereas the direct writer puts the tag first.
  const Case cases[] = {
      {"validator at zero values", json::to_text(bare),
       R"({"alg":"slh-dsa-sha2-128s","pubkey":"ab","stake":5,"jailed":false,"signed_blocks":0,"since_height":0,"rewards_earned":0,"slashed":0})"},
      {"delegation height 0", json::to_text(Delegation{1, 2, 0}), R"({"shares":1,"index":2})"},
      {"unbonding bare", json::to_text(Unbonding{addr(1), 1, 2, std::nullopt, 0}),
       R"({"address":")" + A + R"(","amount":1,"release_ms":2})"},
      {"unbonding with validator, height 0", json::to_text(Unbonding{addr(1), 1, 2, addr(1), 0}),
       R"({"address":")" + A + R"(","amount":1,"release_ms":2,"validator":")" + A + R"("})"},
      {"update_asset without allowance",
       json::to_text(PendingAction{pending::UpdateAsset{3, true, false, std::nullopt}}),
       R"({"type":"update_asset","asset":3,"renounce_freeze":true,"renounce_clawback":false})"},
      {"transfer value form sorted", json::write_sorted(pending_action_value(pending::Transfer{addr(1), 4})),
       R"({"amount":4,"to":")" + A + R"(","type":"transfer"})"},
      {"recovery absent time is null", json::to_text(rec),
       R"({"new_key":{"alg":"slh-dsa-sha2-128s","pubkey":"01"},"approvals":[],"execute_at_ms":null})"},
      {"cool-down value of none", json::write(cooldown_value(nullptr)), "null"},
      {"punished", json::to_text(Punished{addr(1), 3, 4, types::VoteType::Precommit}),
       R"([")" + A + R"(",3,4,"precommit"])"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.written, c.expected) << c.what;
}

// The text leaves out fields that are zero, so reading must bring them back as zero. Comparing
// leaf bytes as well catches a field that the text alone would not show.
TEST(Records, ZeroValueValidatorRoundTrips) {
  const ValidatorInfo v = validator(Alg::SlhDsaSha2_128s, false);
  const std::string text = json::to_text(v);
  const ValidatorInfo back = from_text<ValidatorInfo>(text);
  EXPECT_EQ(json::to_text(back), text);
  EXPECT_EQ(back.leaf_bytes(), v.leaf_bytes());
}

TEST(Records, U128AboveTwoTo64SurvivesBothReadingPaths) {
  const std::string big = "18446744073709551616";  // 2^64
  // This is 2^128 - 1, the largest value the type holds; 2^64 above is the first one that no
  // longer fits in 64 bits.
  const std::string max = "340282366920938463463374607431768211455";
  // Laid out exactly as the writer would print it, with no spaces and in its field order, because
  // both reads are written back and compared with this same string.
  const std::string text = R"({"alg":"ml-dsa44","pubkey":"","stake":1,"jailed":false,"signed_blocks":0,)"
                           R"("since_height":0,"rewards_earned":0,"slashed":0,"delegator_shares":)" +
                           big + R"(,"reward_index":)" + max + R"(,"signed_weight":)" + big + "}";
  auto t = json::from_text<ValidatorInfo>(text);
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(t->delegator_shares, u128{1} << 64);
  EXPECT_EQ(t->reward_index, kU128Max);
  EXPECT_EQ(json::to_text(*t), text);
  // The same text again through the generic value, where a number above 64 bits has to be kept
  // whole until the field is read.
  auto v = json::parse(text);
  ASSERT_TRUE(v.ok());
  auto b = json::from_buffered<ValidatorInfo>(*v);
  ASSERT_TRUE(b.ok()) << b.error().text();
  EXPECT_EQ(b->signed_weight, u128{1} << 64);
  EXPECT_EQ(json::to_text(*b), text);
}

// Each refusal is matched by a fragment of its message, so the wording around it may change but
// the named field or expected shape may not.
TEST(Records, ReaderRefusals) {
  const std::string A = addr(1).to_hex();
  struct Case {
    const char* what;
    std::string error;
    std::string expected_part;
  };
  // The numbers sit just past a limit where there is one: 4294967296 is 2^32, one more than a u32
  // holds, and 62 hex digits make 31 bytes instead of 32. The short arrays lack one or more
  // members, and the pending commission has three values where two belong.
  const Case cases[] = {
      {"delegation without index", text_error<Delegation>(R"({"shares":1})"), "missing field `index`"},
      {"validator given as a number", text_error<ValidatorInfo>("5"), "expected struct ValidatorInfo"},
      {"validator array too short", text_error<ValidatorInfo>(R"(["ml-dsa44"])"),
       "struct ValidatorInfo with 20 elements"},
      {"pending commission of three",
       text_error<ValidatorInfo>(
           R"({"alg":"ml-dsa44","pubkey":"","stake":1,"jailed":false,"signed_blocks":0,"since_height":0,"rewards_earned":0,"slashed":0,"pending_commission":[1,2,3]})"),
       "invalid length"},
      {"unbonding without release_ms", text_error<Unbonding>(R"({"address":")" + A + R"(","amount":1})"),
       "missing field `release_ms`"},
      {"unbonding address twice",
       text_error<Unbonding>(R"({"address":")" + A + R"(","address":")" + A +
                             R"(","amount":1,"release_ms":2})"),
       "duplicate field `address`"},
      {"signing record of 6 values",
       text_error<SigningRecord>(R"([1,0,")" + std::string(64, '0') + R"(",0,0,[]])"),
       "struct SigningRecord with 7 elements"},
      {"round above u32", text_error<SigningRecord>(R"({"round":4294967296})"), "invalid value"},
      {"fault without bps",
       text_error<Fault>(R"({"validator":")" + A + R"(","time_ms":1,"height":1,"weight":1,"total":1})"),
       "missing field `bps`"},
      {"htlc hash of 62 digits",
       text_error<Htlc>(R"({"sender":")" + A + R"(","recipient":")" + A + R"(","amount":1,"hash_sha256":")" +
                        std::string(62, 'a') + R"(","timeout_ms":1,"created_ms":1,"created_height":1})"),
       "expected 32 bytes"},
      {"punished of three", text_error<Punished>(R"([")" + A + R"(",1,2])"), "invalid length"},
      {"recovery without approvals", text_error<Recovery>(R"({"new_key":{"alg":"ml-dsa44","pubkey":""}})"),
       "missing field `approvals`"},
  };
  // An input that was accepted shows up here as "ok", which contains none of the expected
  // fragments.
  for (const Case& c : cases)
    EXPECT_NE(c.error.find(c.expected_part), std::string::npos) << c.what << ": " << c.error;
}

TEST(Records, DelayedActionTagAnywhereAndNumericOnlyFromBufferedContent) {
  const std::string A = addr(1).to_hex();
  // The tag comes last and "note" is not a field of a transfer; the read skips the unknown member,
  // and writing back puts the tag first.
  const std::string last = R"({"to":")" + A + R"(","amount":4,"note":1,"type":"transfer"})";
  const auto a = from_text<PendingAction>(last);
  EXPECT_EQ(json::to_text(a), R"({"type":"transfer","to":")" + A + R"(","amount":4})");

  // Names the kind by number instead of by word. Read directly from text this is refused, while
  // the path through a generic value accepts it.
  const std::string numeric = R"({"type":3,"recipient":")" + A + R"(","amount":7,"hash_sha256":")" +
                              std::string(64, '0') + R"(","timeout_ms":9})";
  EXPECT_NE(text_error<PendingAction>(numeric).find("expected variant identifier"), std::string::npos);
  EXPECT_EQ(buffered_error<PendingAction>(numeric), "ok");
  auto v = json::parse(numeric);
  auto b = json::from_buffered<PendingAction>(*v);
  ASSERT_TRUE(b.ok());
  // The number in the tag is the index of the alternative, and the coins held by this action are
  // its amount.
  EXPECT_EQ(b->index(), 3u);
  EXPECT_EQ(held_coins(*b), 7u);
  // Ten kinds have indexes 0 to 9, so 10 is the first one refused.
  EXPECT_NE(buffered_error<PendingAction>(R"({"type":10})").find("variant index 0 <= i < 10"),
            std::string::npos);
  // Kind names are matched with their case, so "Transfer" is not "transfer".
  EXPECT_NE(text_error<PendingAction>(R"({"type":"Transfer"})").find("unknown variant"), std::string::npos);
  EXPECT_NE(text_error<PendingAction>(R"({"to":1})").find("missing field `type`"), std::string::npos);
  // A second tag is refused even when it repeats the same word.
  EXPECT_NE(
      text_error<PendingAction>(R"({"type":"bond","type":"bond","amount":1})").find("duplicate field `type`"),
      std::string::npos);
  EXPECT_NE(text_error<PendingAction>("7").find("internally tagged enum PendingAction"), std::string::npos);
  // Array forms: update_asset with three members, a wrong count refused.
  EXPECT_EQ(json::to_text(from_text<PendingAction>(R"(["update_asset",1,true,false])")),
            R"({"type":"update_asset","asset":1,"renounce_freeze":true,"renounce_clawback":false})");
  // The tag is not counted among the elements: a bond needs one more value after its name.
  EXPECT_NE(
      text_error<PendingAction>(R"(["bond"])").find("struct variant PendingAction::Bond with 1 element"),
      std::string::npos);
  // null allowance reads as absent.
  EXPECT_EQ(
      json::to_text(from_text<PendingAction>(
          R"({"type":"update_asset","asset":1,"renounce_freeze":false,"renounce_clawback":false,"mint_allowance":null})")),
      R"({"type":"update_asset","asset":1,"renounce_freeze":false,"renounce_clawback":false})");
}

TEST(Records, AddressSetsReadInAnyOrderWithRepeatsMerged) {
  // The bytes of addr are scrambled, so a larger number need not give a larger address; the order
  // has to be worked out here.
  const Address lo = std::min(addr(1), addr(2)), hi = std::max(addr(1), addr(2));
  // Lists the higher address first and then again at the end, so the reader has to both sort and
  // merge.
  const std::string text = R"({"height":1,"round":0,"block_hash":")" + std::string(64, '0') +
                           R"(","reward":0,"total":0,"set":[],"signed":[")" + hi.to_hex() + R"(",")" +
                           lo.to_hex() + R"(",")" + hi.to_hex() + R"("]})";
  const SigningRecord r = from_text<SigningRecord>(text);
  EXPECT_EQ(r.signed_.size(), 2u);
  Enc e;
  e.put(r);
  // Two addresses of 33 bytes on top of 68 for the rest make 134; a repeat that was kept would add
  // another 33.
  EXPECT_EQ(e.size(), 68u + 2 * 33);
  // The writer lists the set in ascending order, whatever order was read.
  EXPECT_NE(json::to_text(r).find(lo.to_hex() + "\",\"" + hi.to_hex()), std::string::npos);
}

}  // namespace
}  // namespace qvl
