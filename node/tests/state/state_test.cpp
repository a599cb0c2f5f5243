// The State: its root, clones, the holder index, the supply invariant, the
// first state from a genesis, the state document and state proofs.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "crypto/hash.h"
#include "crypto/tags.h"
#include "genesis/genesis.h"
#include "json/json.h"
#include "light/proofs.h"
#include "state/state.h"
#include "state_gen.h"

namespace qvl {
namespace {

using testgen::addr;

// A failed read is recorded as a test failure and an empty State is returned, so the caller runs
// on without touching a missing value and its later comparisons work on defaults.
State read_doc(const std::string& text) {
  auto r = json::from_text<State>(text);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  return r.ok() ? std::move(*r) : State{};
}

// ------------------------------------------------------------------ root

TEST(StateRoot, ThirteenSectionsAndEmptyForms) {
  State s;
  const auto secs = s.sections();
  ASSERT_EQ(secs.size(), 13u);
  // With no signing entries the section is not a zero hash: its input is the tag followed by four
  // zero bytes. The faults section below takes eight zero bytes after its own tag, so the two
  // paddings must not be mixed up.
  Bytes signing(tags::kSectionSigning.begin(), tags::kSectionSigning.end());
  signing.resize(signing.size() + 4, 0);
  EXPECT_EQ(secs[2], crypto::sha3(signing));
  Bytes faults(tags::kSectionFaults.begin(), tags::kSectionFaults.end());
  faults.resize(faults.size() + 8, 0);
  EXPECT_EQ(secs[3], crypto::sha3(faults));
  // From section 4 on, an empty section is the all-zero Hash with no tag hashed in. Sections 0 and
  // 1 are left out of this check.
  for (size_t i = 4; i < 13; ++i) EXPECT_EQ(secs[i], Hash{}) << i;
  // The root follows from the list of section hashes alone, which is why the tests below can
  // compare sections instead of roots.
  EXPECT_EQ(s.root(), state_root_of(secs));
}

TEST(StateRoot, MembersOutsideTheRootDoNotMoveIt) {
  const State base = testgen::make_state(50);
  const auto secs = base.sections();
  const std::function<void(State&)> outside[] = {
      [](State& s) { s.height += 1; },
      [](State& s) { s.chain_id = "other"; },
      [](State& s) { s.last_block_hash[0] ^= 1; },
      [](State& s) { s.last_timestamp_ms += 1; },
      [](State& s) { s.genesis_time_ms += 1; },
  };
  // Each change gets a fresh clone, so the changes do not add up and a failure belongs to one
  // member.
  for (const auto& change : outside) {
    State s = base.clone();
    change(s);
    EXPECT_EQ(s.sections(), secs);
  }
  // Each section moves with its own content only.
  const std::pair<size_t, std::function<void(State&)>> inside[] = {
      {0, [](State& s) { s.content.unbonding = UnbondingQueue::from_parts(99, {}); }},
      {1, [](State& s) { std::swap(s.content.active[0], s.content.active[1]); }},
      {2, [](State& s) { s.content.signing.pop_back(); }},
      {3, [](State& s) { s.content.punished.clear(); }},
      {4, [](State& s) { s.content.accounts.get_mut(addr(0))->nonce += 1; }},
      {5,
       [](State& s) { s.content.validators.get_mut(addr(1000))->delegators.get_mut(addr(10))->height = 9; }},
      {7, [](State& s) { s.content.pending.erase(2); }},
      {8, [](State& s) { s.content.recoveries.erase(addr(1)); }},
      {9, [](State& s) { s.content.recovery_cooldowns.erase(addr(1)); }},
      {10, [](State& s) { s.content.assets.get_mut(1)->balances.set(addr(40), 1); }},
      {11, [](State& s) { s.content.htlcs.erase(3); }},
      {12, [](State& s) { s.content.names.erase("bob"); }},
  };
  // The number in each row is the section expected to move, and all 13 are compared, so a change
  // that leaks into another section fails too. Replacing the unbonding queue is the one exception:
  // it moves sections 0 and 6 together, which is why 6 has no row of its own.
  for (const auto& [index, change] : inside) {
    State s = base.clone();
    change(s);
    const auto after = s.sections();
    for (size_t i = 0; i < 13; ++i)
      EXPECT_EQ(after[i] != secs[i], i == index || (index == 0 && i == 6)) << index << " " << i;
  }
}

// The set in b is emptied and filled again by hand with two records that differ only in vote type.
// The equality holds only while make_state puts the same two records in the set, so a change to
// the generator must be repeated here.
TEST(StateRoot, PunishedOrderOfInsertionDoesNotMatter) {
  State a = testgen::make_state(3), b = testgen::make_state(3);
  b.content.punished.clear();
  b.content.punished.insert(Punished{addr(1001), 1200, 0, types::VoteType::Prevote});
  b.content.punished.insert(Punished{addr(1001), 1200, 0, types::VoteType::Precommit});
  EXPECT_EQ(a.sections()[3], b.sections()[3]);
}

// ----------------------------------------------------------------- clone

TEST(StateClone, EveryTableIsIsolated) {
  const State src = testgen::make_state(20);
  const Hash root = src.root();
  // The document is kept next to the root because it also shows members that the root does not
  // cover, such as the height.
  const std::string doc = json::to_text(src);
  // Several rows reach into a table held inside another record, such as the delegators of a
  // validator or the balances of an asset. A clone that copied the outer table but shared the
  // inner one would pass the plain rows and fail on these.
  const std::function<void(State&)> changes[] = {
      [](State& s) { s.content.accounts.set(addr(5000), types::Account{}); },
      [](State& s) { s.content.validators.erase(addr(1001)); },
      [](State& s) { s.content.validators.get_mut(addr(1000))->delegators.erase(addr(11)); },
      [](State& s) {
        s.content.unbonding.push(Unbonding{addr(1), 1, 1, std::nullopt, 0});
      },
      [](State& s) { s.content.pending.erase(9); },
      [](State& s) { s.content.recoveries.erase(addr(5)); },
      [](State& s) { s.content.recovery_cooldowns.set(addr(9), RecoveryCooldown{}); },
      [](State& s) { s.content.assets.get_mut(2)->frozen.remove(addr(42)); },
      [](State& s) { s.content.assets.get_mut(1)->balances.erase(addr(41)); },
      [](State& s) { s.content.htlcs.erase(4); },
      [](State& s) { s.content.names.set("carol", addr(1)); },
      [](State& s) {
        s.content.active.clear();
        s.content.schedule.clear();
        s.content.signing.clear();
        s.content.recent_faults.clear();
      },
      [](State& s) {
        s.content.punished.clear();
        s.content.reserve = 0;
      },
  };
  for (size_t i = 0; i < std::size(changes); ++i) {
    State copy = src.clone();
    changes[i](copy);
    // This guards the two checks after it: a change that did nothing to the copy would leave the
    // source intact as well and prove nothing.
    EXPECT_NE(copy.root(), root) << i;
    EXPECT_EQ(src.root(), root) << i;
    EXPECT_EQ(json::to_text(src), doc) << i;
  }
}

TEST(StateClone, UnflushedChangesGiveTheSameRootInBoth) {
  State src = testgen::make_state(20);
  src.content.accounts.set(addr(7777), types::Account{});
  State copy = src.clone();
  // The new account has been set but not yet flushed, and taking a clone must not flush it either.
  EXPECT_TRUE(src.content.accounts.behind());
  // Both roots are taken from clones, so the source itself has not been hashed when behind() is
  // read again. Its own root is asked for only at the end.
  EXPECT_EQ(copy.root(), src.clone().root());
  EXPECT_TRUE(src.content.accounts.behind());  // flushing the copy left the source as it was
  EXPECT_EQ(src.root(), copy.root());
}

TEST(HolderIndex, BuiltOnceFromSeveralThreadsAndCopiedOnClone) {
  const State s = testgen::make_state(10);
  // The index is built on the first call of holders(), not when the state is made.
  EXPECT_FALSE(s.content.holder_index.built());
  // Taken before the first use, to show further down that building the index in s does not reach
  // an older clone.
  State early = s.clone();
  std::vector<std::thread> threads;
  std::vector<uint64_t> counts(8);
  // Eight threads make the first call to holders() on the same const state, so they compete to
  // build the index. Each thread writes only its own slot of a vector sized beforehand, so the
  // test needs no lock of its own.
  for (size_t i = 0; i < counts.size(); ++i)
    threads.emplace_back([&, i] { counts[i] = s.content.holders().count(addr(42)); });
  for (auto& t : threads) t.join();
  for (uint64_t n : counts) EXPECT_EQ(n, 1u);
  EXPECT_TRUE(s.content.holders().holds_any(addr(40)));
  EXPECT_FALSE(s.content.holders().holds_any(addr(0)));
  EXPECT_FALSE(early.content.holder_index.built());  // a clone taken before builds its own
  State late = s.clone();
  ASSERT_TRUE(late.content.holder_index.built());
  // Only the index is adjusted here, not any balance. If the clone shared the index with its
  // source instead of copying it, addr(0) would turn up as a holder in s as well.
  late.content.holder_index.adjust(addr(0), 1);
  EXPECT_TRUE(late.content.holders().holds_any(addr(0)));
  EXPECT_FALSE(s.content.holders().holds_any(addr(0)));
}

// ------------------------------------------------------------- invariant

TEST(SupplyInvariant, RulesInOrderFirstFailureOnly) {
  struct Case {
    const char* what;
    std::function<void(State&)> change;
    std::string expected;
  };
  const std::string v0 = addr(1000).to_hex();
  // The expected numbers follow from an asset 1 supply of 1050: raising the balance of addr(40)
  // from 400 to 401 makes the sum 1051, and erasing pending action 10 takes 300 held units out,
  // leaving 750.
  const Case cases[] = {
      {"generated state", [](State&) {}, "ok"},
      {"one unit short", [](State& s) { s.content.reserve -= 1; },
       "supply invariant broken: 9999999999999999 != 10000000000000000"},
      {"shares that do not add up, and a short supply",
       [](State& s) {
         // Two rules are broken at once and only the supply message is expected, which fixes the
         // order: the supply is checked before the delegator shares. The next case breaks the
         // shares alone and gets their message.
         s.content.validators.get_mut(addr(1000))->delegator_shares += 1;
         s.content.reserve -= 1;
       },
       "supply invariant broken: 9999999999999999 != 10000000000000000"},
      {"shares that do not add up",
       [](State& s) { s.content.validators.get_mut(addr(1000))->delegator_shares += 1; },
       "delegator shares of " + v0 + " do not add up"},
      {"delegated coins without shares",
       [](State& s) {
         auto* v = s.content.validators.get_mut(addr(1001));
         v->delegated = 5;
         // The five delegated coins are taken from the reserve so that the total supply still adds
         // up. Without this the supply rule would fail first and the rule about shares would not
         // be reached.
         s.content.reserve -= 5;
       },
       "delegated coins without shares at " + addr(1001).to_hex()},
      {"reward pool short of what is owed",
       [](State& s) { s.content.validators.get_mut(addr(1000))->reward_index += kRewardIndexScale; },
       "reward pool of " + v0 + " cannot pay its delegators"},
      {"index above reward_index: taken as not fitting",
       [](State& s) { s.content.validators.get_mut(addr(1000))->delegators.get_mut(addr(11))->index += 1; },
       "reward pool of " + v0 + " cannot pay its delegators"},
      {"asset supply against balances and held units",
       [](State& s) { s.content.assets.get_mut(1)->balances.set(addr(40), 401); },
       "asset 1 supply invariant broken: 1051 != 1050"},
      {"held units leave with their delayed action", [](State& s) { s.content.pending.erase(10); },
       "asset 1 supply invariant broken: 750 != 1050"},
      {"minted - burned", [](State& s) { s.content.assets.get_mut(1)->minted += 1; },
       "asset 1: minted - burned != supply"},
      {"frozen holders without the power",
       [](State& s) { s.content.assets.get_mut(2)->powers.freeze = false; },
       "asset 2 has frozen accounts without a freeze power"},
  };
  const State base = testgen::make_state(30);
  for (const Case& c : cases) {
    State s = base.clone();
    c.change(s);
    Status st = s.check_invariant();
    EXPECT_EQ(st.ok() ? "ok" : st.error().message(), c.expected) << c.what;
  }
}

// ---------------------------------------------------------- from genesis

Genesis genesis_of(size_t n_validators, uint64_t stake = 1'000'000) {
  // Validators get equal stakes and key bytes made from their index. Tests that need other stakes
  // overwrite them afterwards.
  Genesis g;
  g.chain_id = "qvl-test";
  g.genesis_time_ms = 1'750'000'000'000ULL;
  g.params = testgen::params();
  g.params.r_min = 1;
  for (size_t i = 0; i < n_validators; ++i)
    g.validators.push_back(
        GenesisValidator{"v" + std::to_string(i), Alg::SlhDsaSha2_128s, testgen::key_bytes(32, i), stake});
  return g;
}

TEST(FromGenesis, AccountsVestingAndValidators) {
  Genesis g = genesis_of(1);
  const Address a = addr(1), b = addr(2), v = g.validators[0].address();
  // Address a is listed twice and its entries add up, 5 + 7 = 12. The last entry gives a balance
  // to the validator's own address, which must stay apart from its stake.
  g.accounts = {{a, 5, ""}, {a, 7, "again"}, {b, 500, ""}, {v, 9, ""}};
  // Address b also has a plain balance, so it ends with 500 + 1000 = 1500, while addr(3) gets its
  // account from the schedule alone.
  g.vesting = {{b, 1000, 0, 10, ""}, {addr(3), 1000, 0, 10, ""}};
  auto s = State::from_genesis(g);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->content.accounts.at(a).balance, 12u);
  EXPECT_EQ(s->content.accounts.at(b).balance, 1500u);
  EXPECT_EQ(s->content.accounts.at(b).vesting->total, 1000u);
  EXPECT_EQ(s->content.accounts.at(addr(3)).balance, 1000u);
  EXPECT_EQ(s->content.accounts.at(v).balance, 9u);  // the stake stays in the validator record
  // The account entry gave only a balance; the key comes from the validator's record.
  EXPECT_EQ(s->content.accounts.at(v).key->pubkey, g.validators[0].pubkey);
  // The reserve is what remains of the cap after all balances and the stake: vested coins count in
  // full from the start, and the stake is subtracted although no account holds it.
  EXPECT_EQ(s->content.reserve, kSupplyCap - 12 - 1500 - 1000 - 9 - 1'000'000);
  EXPECT_EQ(s->height, 0u);
  EXPECT_EQ(s->last_block_hash, g.hash());
  EXPECT_EQ(s->content.epoch_seed, g.hash());
  EXPECT_EQ(s->last_timestamp_ms, g.genesis_time_ms);
  EXPECT_EQ(s->content.base_fee, 10u);
  EXPECT_EQ(s->content.next_pending_id, 1u);
  // A state made from a genesis comes with its index already built, unlike one read from a
  // document.
  EXPECT_TRUE(s->content.holder_index.built());
  EXPECT_EQ(s->content.schedule.size(), 1000u);

  // The second schedule must be refused both when the address already has an account entry and
  // when the first schedule is what creates the account.
  for (bool with_account : {false, true}) {
    Genesis twice = genesis_of(1);
    if (with_account) twice.accounts = {{a, 1, ""}};
    twice.vesting = {{a, 10, 0, 10, ""}, {a, 10, 0, 10, ""}};
    EXPECT_EQ(State::from_genesis(twice).error().message(), "an address can have only one vesting schedule");
  }
}

TEST(FromGenesis, OneHundredOfOneHundredFiftyAreActive) {
  Genesis g = genesis_of(150);
  // Indexes 0, 7, 14 and so on to 147 keep the base stake, so 22 validators tie at the bottom and
  // the other 128 have distinct higher stakes.
  for (size_t i = 0; i < 150; ++i) g.validators[i].stake = 1'000'000 + (i % 7 == 0 ? 0 : i);
  auto s = State::from_genesis(g);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->content.validators.size(), 150u);
  ASSERT_EQ(s->content.active.size(), 100u);
  EXPECT_EQ(s->content.prev_active, s->content.active);
  // Neighbours are compared pairwise: weight falls, and equal weights are ordered by rising
  // address. The address comparison is strict, so the same member cannot stand twice in a row.
  for (size_t i = 1; i < 100; ++i) {
    const auto& x = s->content.active[i - 1];
    const auto& y = s->content.active[i];
    EXPECT_TRUE(x.weight > y.weight || (x.weight == y.weight && x.address < y.address)) << i;
  }
  // Building twice from one genesis must give one root, since nodes that start from the same
  // genesis have to agree on it.
  EXPECT_EQ(s->root(), State::from_genesis(g)->root());
}

TEST(FromGenesis, WaterFilledFirstWeights) {
  Genesis g = genesis_of(4);
  g.validators[3].stake = 1;
  auto s = State::from_genesis(g);
  ASSERT_TRUE(s.ok()) << s.error().message();
  std::vector<uint64_t> w;
  for (const auto& m : s->content.active) w.push_back(m.weight);
  // The three stakes of 1,000,000 come down to 3333 each while the stake of 1 keeps its weight,
  // and together they make 10,000.
  EXPECT_EQ(w, (std::vector<uint64_t>{3333, 3333, 3333, 1}));
  // With three validators no such cut is made: the first holds 90 of 100 and keeps a weight of 90.
  Genesis three = genesis_of(3);
  three.validators[0].stake = 90;
  three.validators[1].stake = three.validators[2].stake = 5;
  auto t = State::from_genesis(three);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->content.active[0].weight, 90u);
}

// -------------------------------------------------------------- document

TEST(StateDocument, WriteReadWriteIsIdenticalAndKeepsTheRoot) {
  const State s = testgen::make_state(200);
  ASSERT_TRUE(s.check_invariant().ok()) << s.check_invariant().error().message();
  const std::string doc = json::to_text(s);
  const State back = read_doc(doc);
  // Comparing text with text catches a lost member as well as a changed order of keys or entries,
  // which comparing roots alone could miss.
  EXPECT_EQ(json::to_text(back), doc);
  EXPECT_EQ(back.root(), s.root());
  EXPECT_TRUE(back.check_invariant().ok());
  EXPECT_FALSE(back.content.holder_index.built());
  // From buffered content as well.
  auto v = json::parse(doc);
  ASSERT_TRUE(v.ok());
  auto b = json::from_buffered<State>(*v);
  ASSERT_TRUE(b.ok()) << b.error().text();
  EXPECT_EQ(b->root(), s.root());
}

TEST(StateDocument, DefaultsAndRefusals) {
  auto first = State::from_genesis(genesis_of(2));
  ASSERT_TRUE(first.ok());
  const std::string doc = json::to_text(*first);
  // An empty signing list is left out by the writer, whereas the five members below are written
  // even when empty and may be missing only on reading.
  EXPECT_EQ(doc.find("\"signing\""), std::string::npos);
  // The five members with defaults left out read as the same state.
  std::string trimmed = doc;
  for (const char* m : {",\"recovery_cooldowns\":{}", ",\"assets\":{}", ",\"htlcs\":{}",
                        ",\"last_htlc_id\":0", ",\"names\":{}"}) {
    const size_t at = trimmed.find(m);
    // Without this check a change in how the writer spells an empty member would lead to an erase
    // at npos. Each pattern includes its leading comma, so the text stays valid JSON after the
    // cut.
    ASSERT_NE(at, std::string::npos) << m;
    trimmed.erase(at, std::strlen(m));
  }
  EXPECT_EQ(json::to_text(read_doc(trimmed)), doc);
  std::string no_reserve = doc;
  // Nine is the length of the key with its quotes. Renaming it keeps the JSON well formed, and the
  // error expected is about the missing field, not about the unknown one.
  no_reserve.replace(no_reserve.find("\"reserve\""), 9, "\"unknown\"");
  EXPECT_NE(json::from_text<State>(no_reserve).error().text().find("missing field `reserve`"),
            std::string::npos);
  std::string twice = doc;
  twice.insert(twice.find("\"epoch\""), "\"epoch\":1,");
  EXPECT_NE(json::from_text<State>(twice).error().text().find("duplicate field `epoch`"), std::string::npos);
}

// A snapshot comes from peers: shares that no ledger can reach must be
// refused by every reader as a data error, never read and then fault when
// the root is computed. The limit itself still reads and hashes.
TEST(StateDocument, DelegationSharesBeyond128BitsAreRefused) {
  // The records are set directly, without any delegation being carried out, which is how shares
  // beyond the limit can get into a document. Only the text is made here; no root is asked for.
  auto doc_with_shares = [](u128 first, u128 second) {
    State s;
    ValidatorInfo v;
    v.stake = 1;
    v.delegators.set(addr(1), Delegation{first, 0, 0});
    v.delegators.set(addr(2), Delegation{second, 0, 0});
    s.content.validators.set(addr(0), std::move(v));
    return json::to_text(s);
  };
  // 2^127 + 2^127 is 2^128, one more than 128 bits can hold. The second document has one share
  // less and lands exactly on 2^128 - 1.
  const std::string over = doc_with_shares(u128{1} << 127, u128{1} << 127);
  const std::string limit = doc_with_shares(u128{1} << 127, (u128{1} << 127) - 1);
  EXPECT_LT(over.size(), 2000u);

  const std::string message = "the shares of `delegators` add up to more than 2^128 - 1";
  auto text = json::from_text<State>(over);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().kind, json::ErrorKind::data);
  EXPECT_EQ(text.error().message, message);
  const auto v = json::parse(over);
  ASSERT_TRUE(v.ok());
  auto buffered = json::from_buffered<State>(*v);
  ASSERT_FALSE(buffered.ok());
  EXPECT_EQ(buffered.error().message, message);
  // The tracked reader also reports where the error lies. The middle of the path names the
  // validator, so only its beginning and end are compared.
  auto tracked = json::from_text_tracked<State>(over);
  ASSERT_FALSE(tracked.ok());
  EXPECT_TRUE(tracked.error().path.starts_with("c.validators.")) << tracked.error().path;
  EXPECT_TRUE(tracked.error().path.ends_with(".delegators")) << tracked.error().path;

  const State at_limit = read_doc(limit);
  EXPECT_NO_THROW((void)at_limit.root());
  EXPECT_EQ(at_limit.content.validators.at(addr(0)).delegators.tracked_total(), kU128Max);
}

// ---------------------------------------------------------------- proofs

TEST(StateProofs, PresentAndAbsentVerifyWithTheWalletChecker) {
  const State s = testgen::make_state(100);
  const Hash root = s.root();

  // The result has two levels: the outer one says whether the proof holds against the root, the
  // inner one whether the key exists. A proven absence is therefore ok() with no value, as for
  // addr(99999) below.
  auto acct = light::verify_account_proof(root, addr(3), s.prove_account(addr(3)));
  ASSERT_TRUE(acct.ok()) << acct.error().message();
  ASSERT_TRUE(acct->has_value());
  EXPECT_EQ(**acct, s.content.accounts.at(addr(3)));
  auto none = light::verify_account_proof(root, addr(99999), s.prove_account(addr(99999)));
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_FALSE(none->has_value());

  auto val = light::verify_validator_proof(root, addr(1000), s.prove_validator(addr(1000)));
  ASSERT_TRUE(val.ok()) << val.error().message();
  const ValidatorInfo& info = s.content.validators.at(addr(1000));
  EXPECT_EQ((*val)->pubkey, info.pubkey);
  EXPECT_EQ((*val)->stake, info.stake);
  auto noval = light::verify_validator_proof(root, addr(1), s.prove_validator(addr(1)));
  ASSERT_TRUE(noval.ok());
  EXPECT_FALSE(noval->has_value());

  auto name = light::verify_name_proof(root, "alice", s.prove_name("alice"));
  ASSERT_TRUE(name.ok()) << name.error().message();
  EXPECT_EQ(**name, addr(3));
  auto noname = light::verify_name_proof(root, "nobody", s.prove_name("nobody"));
  ASSERT_TRUE(noname.ok());
  EXPECT_FALSE(noname->has_value());

  auto bal = light::verify_asset_balance_proof(root, 1, addr(40), s.prove_asset_balance(1, addr(40)));
  ASSERT_TRUE(bal.ok()) << bal.error().message();
  EXPECT_EQ(**bal, 400u);
  const StateProof no_holder = s.prove_asset_balance(1, addr(0));
  // Two steps prove the asset and then the absence of the holder in it, which reads as a balance
  // of 0. An unknown asset stops after one step and gives no value at all, so the two cases stay
  // distinct.
  EXPECT_EQ(no_holder.steps.size(), 2u);
  EXPECT_EQ(**light::verify_asset_balance_proof(root, 1, addr(0), no_holder), 0u);
  const StateProof no_asset = s.prove_asset_balance(77, addr(0));
  EXPECT_EQ(no_asset.steps.size(), 1u);
  EXPECT_FALSE(light::verify_asset_balance_proof(root, 77, addr(0), no_asset)->has_value());

  // The checker trusts nothing: another key, a changed value, another root.
  EXPECT_EQ(light::verify_account_proof(root, addr(4), s.prove_account(addr(3))).error().message(),
            "the proof is for another key");
  // One flipped bit in the proven value must break the link to the root, though the key and the
  // kind of proof still match.
  StateProof forged = s.prove_account(addr(3));
  (*forged.steps[0].value)[0] ^= 1;
  EXPECT_FALSE(light::verify_account_proof(root, addr(3), forged).ok());
  Hash other = root;
  other[0] ^= 1;
  EXPECT_FALSE(light::verify_account_proof(other, addr(3), s.prove_account(addr(3))).ok());
  EXPECT_EQ(light::verify_name_proof(root, "alice", s.prove_account(addr(3))).error().message(),
            "wrong kind of proof");
  // The asset is the right one here and only the holder differs, so the holder has to be compared
  // on its own.
  EXPECT_EQ(light::verify_asset_balance_proof(root, 1, addr(41), s.prove_asset_balance(1, addr(40)))
                .error()
                .message(),
            "the proof is for another holder");
}

}  // namespace
}  // namespace qvl
