// The block scenario: a generated chain of four validators and funded
// actors, blocks built by the proposer's block building from the
// generator's transactions of every kind, with late commits, a downtime
// jailing, evidence and its slash, epoch changes (one skipping epochs) and
// due actions. Every built block is applied by a second state kept apart
// (read back from the first's document) and must give the same root; two
// runs of one seed give the same roots; blocks with one byte changed are
// refused with the message of the part changed.
//
// QVL_SCENARIO_BLOCKS=10000 runs a longer chain (the figures of such a run
// are in docs/PERFORMANCE.md); the default is 300 blocks.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "block_fixture.h"
#include "exec/apply_block.h"
#include "exec/due_actions.h"
#include "smt/thread_pool.h"
#include "util/hex.h"

namespace qvl {
namespace {

using blocktest::Chain;
using blocktest::message;

constexpr uint64_t kMinute = 60'000;
constexpr uint64_t kDay = 86'400'000;

size_t scenario_blocks() {
  if (const char* n = std::getenv("QVL_SCENARIO_BLOCKS")) return std::strtoull(n, nullptr, 10);
  return 300;
}

struct Tally {
  std::vector<Hash> roots;
  std::array<size_t, types::kTxKindCount> offered{}, included{};
  size_t txs = 0, late_sigs = 0, evidence = 0, evidence_offered = 0, epochs = 0, due_blocks = 0,
         tamper_cases = 0;
  bool downtime_jailed = false, equivocation_jailed = false;
  uint64_t slashed = 0;
};

// One changed copy of a block and the refusal it must meet.
struct Tamper {
  std::string name;
  std::function<void(types::Block&)> change;
  bool reseal;  // recompute the body values, so the check behind them speaks
  std::string want;
};

std::vector<Tamper> tampers(const types::Block& b, const State& s) {
  std::vector<Tamper> t;
  auto hash_field = [&](const char* name, Hash types::BlockHeader::*f, const char* want) {
    for (size_t i : {size_t{0}, size_t{17}, size_t{31}})
      t.push_back({std::string(name) + " byte " + std::to_string(i),
                   [f, i](types::Block& x) { (x.header.*f)[i] ^= 0x01; }, false, want});
  };
  t.push_back(
      {"version", [](types::Block& x) { x.header.version ^= 1; }, false, "header version 3 (expected 2)"});
  t.push_back({"app version", [](types::Block& x) { x.header.app_version ^= 2; }, false,
               fmt::format("app version 3 (expected 1 at height {})", b.header.height)});
  t.push_back({"chain id", [](types::Block& x) { x.header.chain_id[0] ^= 1; }, false, "wrong chain id"});
  hash_field("genesis hash", &types::BlockHeader::genesis_hash, "header names another genesis");
  t.push_back(
      {"height", [](types::Block& x) { x.header.height ^= 1ULL << 40; }, false,
       fmt::format("wrong height {} (expected {})", b.header.height ^ (1ULL << 40), b.header.height)});
  hash_field("parent hash", &types::BlockHeader::parent_hash, "wrong parent hash");
  t.push_back({"time of the parent", [&s](types::Block& x) { x.header.timestamp_ms = s.last_timestamp_ms; },
               false, "timestamp not after parent"});
  t.push_back({"proposer", [](types::Block& x) { x.header.proposer.bytes[7] ^= 1; }, false,
               "proposer not in the active set"});
  hash_field("tx root", &types::BlockHeader::tx_root, "bad tx root");
  hash_field("witness root", &types::BlockHeader::witness_root, "bad witness root");
  hash_field("evidence root", &types::BlockHeader::evidence_root, "bad evidence root");
  hash_field("state root", &types::BlockHeader::state_root, "state root mismatch");
  hash_field("validators hash", &types::BlockHeader::validators_hash, "bad validators hash");
  hash_field("next validators hash", &types::BlockHeader::next_validators_hash, "bad next validators hash");
  hash_field("last commit hash", &types::BlockHeader::last_commit_hash, "bad last commit hash");
  hash_field("late commits root", &types::BlockHeader::late_commits_root, "bad late commits root");
  t.push_back(
      {"proof", [](types::Block& x) { x.header.proof.push_back(0); }, false, "the proof slot must be empty"});
  if (!b.txs.empty()) {
    const size_t last = b.txs.size() - 1;
    for (size_t i : {size_t{0}, last}) {
      t.push_back({"tx signature " + std::to_string(i), [i](types::Block& x) { x.txs[i].sig[3] ^= 1; }, false,
                   "bad witness root"});
      t.push_back({"tx signature resealed " + std::to_string(i),
                   [i](types::Block& x) { x.txs[i].sig[3] ^= 1; }, true, "bad signature"});
      t.push_back(
          {"tx tip " + std::to_string(i), [i](types::Block& x) { x.txs[i].tip ^= 1; }, false, "bad tx root"});
    }
  }
  if (b.last_commit && !b.last_commit->sigs.empty()) {
    t.push_back({"last commit signature", [](types::Block& x) { x.last_commit->sigs[0].sig[9] ^= 1; }, false,
                 "bad last commit hash"});
    t.push_back({"last commit signature resealed",
                 [](types::Block& x) { x.last_commit->sigs[0].sig[9] ^= 1; }, true, "bad vote signature"});
    t.push_back({"last commit round resealed", [](types::Block& x) { x.last_commit->round ^= 1; }, true,
                 "bad vote signature"});
  }
  if (!b.evidence.empty()) {
    t.push_back({"evidence signature", [](types::Block& x) { x.evidence[0].vote_b.sig[5] ^= 1; }, false,
                 "bad evidence root"});
    t.push_back({"evidence signature resealed", [](types::Block& x) { x.evidence[0].vote_b.sig[5] ^= 1; },
                 true, "bad evidence signature"});
  }
  if (!b.late_commits.empty()) {
    t.push_back({"late signature", [](types::Block& x) { x.late_commits[0].sigs[0].sig[11] ^= 1; }, false,
                 "bad late commits root"});
    t.push_back({"late signature resealed", [](types::Block& x) { x.late_commits[0].sigs[0].sig[11] ^= 1; },
                 true, "bad vote signature"});
  }
  return t;
}

// Applies every changed copy to a clone of `replica`; each must be refused
// with its message and leave the clone as it was.
size_t check_tampers(const types::Block& b, const State& replica) {
  const std::vector<Tamper> all = tampers(b, replica);
  for (const Tamper& k : all) {
    SCOPED_TRACE(k.name);
    types::Block x = b;
    k.change(x);
    if (k.reseal) Chain::seal(x);
    State s = replica.clone();
    const Hash before = s.root();
    EXPECT_EQ(message(exec::apply_block(s, x)), k.want);
    EXPECT_EQ(s.height, replica.height);
    EXPECT_EQ(s.root(), before);
  }
  return all.size();
}

Tally run_scenario(uint64_t seed, size_t blocks, bool tamper, smt::Executor& ex) {
  Tally out;
  Chain c{txgen::Options{.actors = 24, .seed = seed, .setup = true}};
  auto doc = json::from_text<State>(json::to_text(c.state));
  if (!doc.ok()) fault("reading the state document back: " + doc.error().message);
  State replica = std::move(*doc);
  txgen::TxGen gen(c.w, seed * 7 + 1);
  txgen::Rng& rng = gen.rng();
  const Address late_one = c.w.actors[0];  // signs late, then not at all
  const Address equivocator = c.w.actors[1];
  std::vector<types::Commit> late_pool;
  bool tampered_txs = false, tampered_late = false, tampered_evidence = false;

  for (size_t i = 1; i <= blocks; ++i) {
    const uint64_t h = c.state.height + 1;
    uint64_t dt = 1000 + rng.below(1000);
    if (i % 100 == 0) dt = 40 * kMinute;  // epoch boundaries every few hundred blocks
    if (i == 280) dt = 8 * kDay;          // past the unbonding period, skipping epochs
    const uint64_t t = c.now + dt;

    std::vector<types::Tx> candidates;
    const size_t n = 6 + rng.below(10);
    for (size_t k = 0; k < n; ++k) {
      candidates.push_back(gen.next(c.state, t));
      out.offered[candidates.back().kind.index()]++;
    }
    std::vector<types::Evidence> evidence;
    if (i == 250 || (i > 1000 && i % 997 == 0)) {
      const Address v = i == 250 ? equivocator : c.state.content.active.back().address;
      evidence.push_back(c.equivocation(v, h - 1));
      evidence.push_back(c.equivocation(v, h - 2));  // a second item of the offender: left out
      out.evidence_offered++;
    }
    std::erase_if(late_pool, [&](const types::Commit& lc) { return lc.height + 10 < h; });

    exec::BuildInputs in;
    in.proposer = c.proposer();
    in.timestamp_ms = t;
    in.candidates = candidates;
    in.last_commit = c.last_commit;
    in.evidence = evidence;
    in.late_commits = late_pool;
    const bool due = exec::has_due_actions(c.state, t);
    auto built = exec::build_block_late(c.state, in, ex);
    if (!built.ok()) {
      ADD_FAILURE() << "block " << h << " could not be built: " << built.error().message();
      return out;
    }
    const types::Block& b = *built;

    // Changed copies, once per kind of body part.
    if (tamper && ((!tampered_txs && !b.txs.empty()) || (!tampered_late && !b.late_commits.empty()) ||
                   (!tampered_evidence && !b.evidence.empty()))) {
      out.tamper_cases += check_tampers(b, replica);
      tampered_txs |= !b.txs.empty();
      tampered_late |= !b.late_commits.empty();
      tampered_evidence |= !b.evidence.empty();
    }

    // Who signs the commit: all but the late validator in a stretch of
    // blocks (it signs late), none of it after block 40.
    std::vector<Address> signers = Chain::members(c.state.content.active);
    const bool skip_late_one = (i >= 20 && i <= 35) || i >= 40;
    if (skip_late_one) std::erase(signers, late_one);

    const uint64_t epoch = c.state.content.epoch;
    const Status applied = c.apply(b, signers, ex);
    if (!applied.ok()) {
      ADD_FAILURE() << "block " << h << " built but refused: " << applied.error().message();
      return out;
    }
    const Status replayed = exec::apply_block(replica, b);
    if (!replayed.ok() || replica.root() != c.state.root()) {
      ADD_FAILURE() << "the replica disagrees at block " << h << ": " << message(replayed);
      return out;
    }
    out.roots.push_back(c.state.root());
    out.txs += b.txs.size();
    for (const types::Tx& tx : b.txs) out.included[tx.kind.index()]++;
    for (const types::Commit& lc : b.late_commits) out.late_sigs += lc.sigs.size();
    out.evidence += b.evidence.size();
    out.epochs += c.state.content.epoch != epoch;
    out.due_blocks += due;
    if (i >= 20 && i <= 35) late_pool.push_back(c.commit(b.header.height, 0, b.header.hash(), {late_one}));
  }
  const ValidatorInfo& lv = c.state.content.validators.at(late_one);
  out.downtime_jailed = lv.jailed && lv.downtime_jailed;
  const ValidatorInfo& ev = c.state.content.validators.at(equivocator);
  out.equivocation_jailed = ev.jailed && !ev.downtime_jailed;
  for (const ValidatorInfo& v : c.state.content.validators.values()) out.slashed += v.slashed;
  EXPECT_EQ(message(c.state.check_invariant()), "ok");
  return out;
}

TEST(Scenario, BuiltBlocksAgreeOnAReplicaAndRepeatForASeed) {
  const size_t blocks = scenario_blocks();
  txgen::SignatureMemo memo;  // the second run signs what the first did
  const auto start = std::chrono::steady_clock::now();
  const Tally a = run_scenario(11, blocks, true, exec::serial_executor());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(a.roots.size(), blocks);
  test::ThreadPool pool(4);
  const Tally b = run_scenario(11, blocks, false, pool);
  ASSERT_EQ(a.roots.size(), b.roots.size());
  for (size_t i = 0; i < a.roots.size(); ++i)
    ASSERT_EQ(hex::encode(a.roots[i]), hex::encode(b.roots[i]))
        << "two runs of one seed differ from block " << i + 1;

  std::string kinds;
  size_t included_kinds = 0;
  for (size_t k = 0; k < types::kTxKindCount; ++k) {
    EXPECT_GT(a.offered[k], 0u) << types::kTxKindTags[k];
    included_kinds += a.included[k] > 0;
    kinds += fmt::format(" {}={}", types::kTxKindTags[k], a.included[k]);
  }
  std::printf(
      "scenario: %zu blocks in %.2f s, %zu transactions, %zu late signatures, %zu evidence, %zu epoch "
      "changes, %zu blocks with due actions, %zu changed copies refused, %llu units slashed\n"
      "included kinds:%s\n",
      blocks, seconds, a.txs, a.late_sigs, a.evidence, a.epochs, a.due_blocks, a.tamper_cases,
      static_cast<unsigned long long>(a.slashed), kinds.c_str());
  EXPECT_GE(included_kinds, 20u);
  EXPECT_GT(a.late_sigs, 0u);
  // One item per offender; later offers may name a validator already
  // punished, which block building leaves out.
  EXPECT_GE(a.evidence, 1u);
  EXPECT_LE(a.evidence, a.evidence_offered);
  EXPECT_GE(a.epochs, 2u);
  EXPECT_GT(a.due_blocks, 0u);
  EXPECT_TRUE(a.downtime_jailed);
  EXPECT_TRUE(a.equivocation_jailed);
  EXPECT_GT(a.slashed, 0u);
  EXPECT_GT(a.tamper_cases, 50u);
}

}  // namespace
}  // namespace qvl
