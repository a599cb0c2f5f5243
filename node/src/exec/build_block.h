// Proposer block building: turns what the proposer collected into a block
// that apply_block accepts.
//
// build_block_late chooses late signatures (at most 100, each verified
// against its signing record's set, none already credited), evidence (at
// most 16 items and 250,000 bytes, one per offender, each passing
// check_evidence), and transactions in candidate order under the 1,000,000
// byte limit, running the whole block frame on a trial copy exactly as
// apply_block will: a candidate that fails its check is left out silently;
// one that fails execution is logged ("dropping transaction {} that fails
// when applied") and the transaction step starts again without it. The
// header's roots, state root and next validator set come from the trial.
//
// When the begin of the block fails, the late commits and evidence chosen
// are dropped and it runs again; if it fails with nothing to drop (or
// fails again), the failure is returned: a block built on a failed begin
// would be refused by every node. A supply invariant still broken after
// every failing transaction was removed is returned as well.
//
// The state is never changed. Signatures of the candidates are verified
// ahead on the executor's threads (see tx_sigs.h), and left out for those
// that `pre` vouches for (PreVerified); the block is the same on one thread
// or many, with or without `pre`.
//
// build_block_state gives as well the state that apply_block of the block
// on `state` produces: the trial's, which ran begin of the block, exactly
// the chosen transactions in order and end of the block with the header
// fields that apply_block's frame reads (height, time, parent, proposer),
// with the height, block hash and time then set as apply_block sets them.
// It is given only when the block's header passes check_header against
// `state` (the roots, validator hash and state root are the trial's own by
// construction), so that applying the block would succeed with that state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "crypto/address.h"
#include "exec/tx_sigs.h"
#include "smt/executor.h"
#include "state/state.h"
#include "types/block.h"
#include "types/commit.h"
#include "types/evidence.h"
#include "types/tx.h"
#include "util/result.h"

namespace qvl::exec {

smt::Executor& serial_executor();

inline constexpr uint64_t kMaxEvidenceBytes = 250'000;

struct BuildInputs {
  Address proposer;
  uint64_t timestamp_ms = 0;
  std::span<const types::Tx> candidates;        // in the pool's order
  std::optional<types::Commit> last_commit;     // the parent's commit (none for block 1)
  std::span<const types::Evidence> evidence;    // evidence candidates
  std::span<const types::Commit> late_commits;  // late precommits gathered, one commit per earlier block
  const PreVerified* pre = nullptr;             // candidates verified already (may be null)
};

struct BuiltBlock {
  types::Block block;
  std::optional<State> post;  // apply_block's state after the block, when it would accept it
};

Result<types::Block> build_block_late(const State& state, const BuildInputs& in,
                                      smt::Executor& ex = serial_executor());
Result<BuiltBlock> build_block_state(const State& state, const BuildInputs& in,
                                     smt::Executor& ex = serial_executor());

}  // namespace qvl::exec
