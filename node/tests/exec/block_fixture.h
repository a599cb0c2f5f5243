// A chain for the block tests: the generator's world (four validators with
// known keys, funded actors), blocks built by the proposer's block building
// and applied by block application, and commits signed by the validators.
//
//   blocktest::Chain c;              // genesis, no setup transactions
//   ASSERT_OK(c.advance());          // an empty block 1, committed by all
//   types::Block b = c.build({tx});  // block 2 carrying tx
//   ASSERT_OK(c.apply(b));
//
// Chain::apply applies to the chain's state and, on success, signs the
// block's commit with the chosen signers (all of the block's set by
// default), which the next block carries. A refused block must leave the
// state's document exactly as it was; apply checks that itself.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "exec/apply_block.h"
#include "exec/block_log.h"
#include "exec/build_block.h"
#include "exec/commit_verify.h"
#include "json/json.h"
#include "state/state.h"
#include "support/blocks.h"
#include "tx_gen.h"
#include "types/block.h"
#include "types/commit.h"
#include "types/evidence.h"
#include "types/vote.h"

namespace qvl::blocktest {

inline std::string message(const Status& st) { return st.ok() ? "ok" : st.error().message(); }
template <typename T>
std::string message(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().message();
}

// The log lines of block execution, kept while an instance lives.
class LogCapture {
 public:
  struct Line {
    exec::LogLevel level;
    std::string text;
  };
  LogCapture() {
    lines().clear();
    exec::set_log_sink(&sink);
  }
  ~LogCapture() { exec::set_log_sink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  static std::vector<Line>& lines() {
    static std::vector<Line> all;
    return all;
  }
  size_t count(exec::LogLevel level, std::string_view prefix) const {
    size_t n = 0;
    for (const Line& l : lines())
      if (l.level == level && l.text.starts_with(prefix)) ++n;
    return n;
  }

 private:
  static void sink(exec::LogLevel level, std::string_view text) {
    lines().push_back({level, std::string(text)});
  }
};

class Chain {
 public:
  txgen::World w;
  State state;
  std::optional<types::Commit> last_commit;
  uint64_t now;  // the time of the last block (or of the setup)

  explicit Chain(txgen::Options o = {.actors = 24, .seed = 1, .setup = false})
      : w(txgen::make_world(o)), state(w.state.clone()), now(std::max(w.now, state.last_timestamp_ms)) {
    // The setup script counts heights without blocks; the chain's first
    // block is block 1.
    state.height = 0;
  }

  // The key of a validator (an actor).
  const KeyPair& key_of(const Address& a) const {
    const size_t i = w.index_of(a);
    if (i == SIZE_MAX) fault("no key for " + a.to_hex());
    return w.keys[i];
  }

  Bytes vote_sig(const Address& v, types::VoteType t, uint64_t height, uint32_t round,
                 const std::optional<Hash>& block_hash) const {
    return txgen::sign_fixed(
        key_of(v), types::vote_sign_bytes(state.chain_id, state.genesis_hash, t, height, round, block_hash));
  }

  types::Vote vote(const Address& v, types::VoteType t, uint64_t height, uint32_t round,
                   const std::optional<Hash>& block_hash) const {
    return types::Vote{t, height, round, block_hash, v, vote_sig(v, t, height, round, block_hash)};
  }

  // A commit of the given signers for a block hash.
  types::Commit commit(uint64_t height, uint32_t round, const Hash& block_hash,
                       const std::vector<Address>& signers) const {
    types::Commit c{height, round, block_hash, {}};
    for (const Address& a : signers)
      c.sigs.push_back(
          types::CommitSig{a, vote_sig(a, types::VoteType::Precommit, height, round, block_hash)});
    return c;
  }

  // Equivocation evidence of validator v at a height: two prevotes of one
  // round for two different blocks.
  types::Evidence equivocation(const Address& v, uint64_t height, uint32_t round = 0) const {
    Hash a{}, b{};
    a[0] = 1;
    b[0] = 2;
    return types::Evidence{vote(v, types::VoteType::Prevote, height, round, a),
                           vote(v, types::VoteType::Prevote, height, round, b)};
  }

  static std::vector<Address> members(const std::vector<ActiveValidator>& set) {
    std::vector<Address> out;
    for (const ActiveValidator& m : set) out.push_back(m.address);
    return out;
  }

  std::optional<Address> fixed_proposer;  // else the set's members in turn

  Address proposer() const {
    if (fixed_proposer) return *fixed_proposer;
    const auto& act = state.content.active;
    return act[(state.height + 1) % act.size()].address;
  }

  Result<types::Block> try_build(std::vector<types::Tx> txs = {}, std::vector<types::Evidence> ev = {},
                                 std::vector<types::Commit> late = {}, uint64_t dt = 1000,
                                 smt::Executor& ex = exec::serial_executor()) {
    candidates_ = std::move(txs);
    evidence_ = std::move(ev);
    late_ = std::move(late);
    exec::BuildInputs in;
    in.proposer = proposer();
    in.timestamp_ms = now + dt;
    in.candidates = candidates_;
    in.last_commit = last_commit;
    in.evidence = evidence_;
    in.late_commits = late_;
    return exec::build_block_late(state, in, ex);
  }

  types::Block build(std::vector<types::Tx> txs = {}, std::vector<types::Evidence> ev = {},
                     std::vector<types::Commit> late = {}, uint64_t dt = 1000) {
    auto b = try_build(std::move(txs), std::move(ev), std::move(late), dt);
    if (!b.ok()) fault("building a block failed: " + b.error().message());
    return std::move(*b);
  }

  // Applies a block; on success the commit of `signers` (default: every
  // member of the block's set) becomes the last commit.
  Status apply(const types::Block& b, std::optional<std::vector<Address>> signers = std::nullopt,
               smt::Executor& ex = exec::serial_executor()) {
    const std::string before = json::to_text(state);
    const std::vector<Address> set = members(state.content.active);
    Status r = exec::apply_block(state, b, ex);
    if (!r.ok()) {
      EXPECT_EQ(json::to_text(state), before) << "a refused block changed the state";
      return r;
    }
    now = b.header.timestamp_ms;
    last_commit = commit(b.header.height, 0, b.header.hash(), signers ? *signers : set);
    return r;
  }

  // Builds and applies one block.
  Status advance(std::vector<types::Tx> txs = {}, std::vector<types::Evidence> ev = {},
                 std::vector<types::Commit> late = {}, uint64_t dt = 1000,
                 std::optional<std::vector<Address>> signers = std::nullopt) {
    auto b = try_build(std::move(txs), std::move(ev), std::move(late), dt);
    if (!b.ok()) return b.error();
    return apply(*b, std::move(signers));
  }

  // A signed transaction of actor k.
  types::Tx tx(size_t k, types::TxKind kind) const { return txgen::make_tx(w, state, k, std::move(kind)); }

  // Recomputes the five body values of a hand-made block's header.
  static void seal(types::Block& b) { testkit::seal(b); }

 private:
  std::vector<types::Tx> candidates_;
  std::vector<types::Evidence> evidence_;
  std::vector<types::Commit> late_;
};

}  // namespace qvl::blocktest
