// The begin of a block: settles the previous block's commit, pays the
// validators that signed it, counts downtime, accepts late signatures for
// the blocks before it, prunes old signing records, punishes equivocation
// and carries out what has come due, in that order; the first error ends
// the call (callers discard the partly changed copy).
//
// Rewards: every block after the first emits a share of the reserve for the
// time since its parent (at most ten minutes' worth), reduced when more than
// half the circulating coins are staked. A twentieth is the proposer's pool,
// paid in proportion to the signed weight beyond two thirds; the rest is
// shared among the previous block's signers by weight, each credited once
// per block, in time or through a late commit up to ten blocks later. New
// coins never appear from nothing: every reward leaves the reserve and is
// counted in `total_issued`; what nobody earns stays in the reserve.
//
// Signatures of the last commit and of the late commits are checked on the
// given executor's threads when it has more than one; the verdict and the
// message are those of one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "crypto/address.h"
#include "smt/executor.h"
#include "state/state.h"
#include "types/commit.h"
#include "types/evidence.h"
#include "types/header.h"
#include "util/result.h"
#include "util/u128.h"

namespace qvl::exec {

smt::Executor& serial_executor();

inline constexpr u128 kEmissionPerMsPer1e18 = 950'643;  // of the reserve, per millisecond
inline constexpr uint64_t kMaxEmissionMs = 600'000;
inline constexpr uint64_t kStakingThresholdBps = 5'000;
inline constexpr uint64_t kProposerPoolDivisor = 20;
inline constexpr uint64_t kLateWindowFar = 10;  // late commits from h - 10 ...
inline constexpr uint64_t kLateWindowNear = 2;  // ... to h - 2
inline constexpr size_t kMaxLateSignatures = 100;
inline constexpr uint64_t kSigningRecordsKept = 10;

// What one block emits: the proposer's pool and the signers' reward.
struct Emission {
  uint64_t pool = 0;
  uint64_t reward = 0;
};

// The emission of a block at `now` after a parent at the state's
// last_timestamp_ms.
Emission emission(const State& state, uint64_t now);

// The proposer's bonus: pool × max(3 × signed − 2 × total, 0) ÷ total
// (total 0 counts as 1), at most the pool.
uint64_t proposer_bonus(uint64_t pool, u128 signed_weight, u128 total);

// The sum of stake + delegated over every validator record.
uint64_t total_staked(const State& state);

// Credits signer `a` for the block of signing record `index`: counts its
// signature and pays its share of the record's reward. Errors: "a signature
// for block {} is credited twice", "signer outside the set of block {}",
// "unknown signer", and pay_validator's.
Status credit(State& state, size_t index, const Address& a, uint64_t now);

// Pays up to `amount` (what the reserve holds) to validator `v`: the
// delegators' part, less commission, into its reward pool, the rest to its
// account. Errors: "issued counter overflow", "reward for an unknown
// validator", "reward counter overflow", "reward index overflow", "reward
// pool overflow", "balance overflow".
Status pay_validator(State& state, const Address& v, uint64_t amount, uint64_t now);

Status begin_block(State& state, const types::BlockHeader& header,
                   const std::optional<types::Commit>& last_commit,
                   std::span<const types::Commit> late_commits, std::span<const types::Evidence> evidence,
                   smt::Executor& ex = serial_executor());

}  // namespace qvl::exec
