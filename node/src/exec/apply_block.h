// Block application: the single road by which a block changes the ledger.
//
// apply_block checks the header against the state (version first; the
// messages below, in check order), then on a cheap clone of the state runs
// the block frame: the begin of the block (begin_block.h), every
// transaction's check and execution in block order under the size limit,
// the end of the block (end_block.h); it compares the state root and the
// next validator set with the header, checks the supply invariant and only
// then replaces the state with the clone. A refused block leaves the state
// exactly as it was. The local clock plays no part: the only time rule is
// that a block's timestamp follows its parent's.
//
// Header refusals, in order: "header version {} (expected 2)", "wrong chain
// id", "header names another genesis", "wrong height {} (expected {})",
// "app version {} (expected 1 at height {})", "the proof slot must be
// empty", "wrong parent hash", "timestamp not after parent", "proposer not
// in the active set", the body roots' ("bad tx root", ...), "bad validators
// hash", "more than 16 evidence items". Then those of the frame, "block too
// large", "state root mismatch", "bad next validators hash" and the
// invariant's.
//
// Parallel checks: with an executor of width above 1, the signatures of the
// last commit, the late commits and the transactions are verified on its
// threads; each transaction is still checked in order, and one whose key at
// its turn differs from the key verified ahead (or whose signature failed)
// is checked the ordinary way, so the outcome and the message are those of
// one thread.
//
// Signatures verified before: a transaction that `pre` vouches for at its
// turn (tx_sigs.h, PreVerified) is checked without its two verifications;
// every other one is checked in full. Sound only for a `pre` that keeps
// PreVerified's contract: the outcome, the message and the state are then
// those of the check without it.
//
// Faults (InternalFault): the state's height at the u64 maximum, overflow of
// the block size, and what the called steps call fatal.
#pragma once

#include <cstdint>
#include <span>

#include "exec/tx_sigs.h"
#include "smt/executor.h"
#include "state/state.h"
#include "types/block.h"
#include "types/evidence.h"
#include "types/tx.h"
#include "util/result.h"

namespace qvl::exec {

smt::Executor& serial_executor();

inline constexpr uint32_t kBlockVersion = 2;
inline constexpr uint32_t kAppVersion = 1;
inline constexpr size_t kMaxEvidenceItems = 16;
inline constexpr uint64_t kMaxBlockBytes = 1'000'000;
inline constexpr uint64_t kEvidenceOverheadBytes = 256;

// One evidence item's share of the block size: both signatures + 256.
uint64_t evidence_size(const types::Evidence& ev);
// The sum over a list.
uint64_t evidence_size(std::span<const types::Evidence> evidence);

// The checks of the header against the unchanged state (steps before the
// frame, including the body roots and the evidence count). `hashes`, when
// given, are the block's own (types::TxHashes made from it), used for the
// transaction roots instead of hashing the transactions again.
Status check_header(const State& state, const types::Block& block, const types::TxHashes* hashes = nullptr);

// Applies `block` to `state`: success and the state advanced by one height,
// or the refusal and the state unchanged. `hashes` as for check_header.
Status apply_block(State& state, const types::Block& block, smt::Executor& ex = serial_executor(),
                   const PreVerified* pre = nullptr, const types::TxHashes* hashes = nullptr);

// Runs the transaction part of the frame on `work` (after its begin of the
// block): size limit, check and execution of each transaction. Returns the
// total Tx::size of the transactions. Shared with block building's checks
// of its result; exposed for tests of the parallel path.
Result<uint64_t> run_transactions(State& work, const types::BlockHeader& header,
                                  std::span<const types::Tx> txs, uint64_t evidence_bytes,
                                  smt::Executor& ex = serial_executor(), const PreVerified* pre = nullptr);

}  // namespace qvl::exec
