// Whether validators really signed something: one vote against a given
// validator set, and a whole commit certificate for a block.
//
// The set is passed in, not read from the state, because votes and commits
// often belong to an earlier block than the state's (the previous block's
// set, a signing record's set, the set of a stored block's own height). The
// state supplies the chain id, the genesis hash and each signer's key from
// its validator record; a set member without a record is an InternalFault
// (records are never removed, and sets are built from them).
//
// Parallel checks: verify_commit takes an smt::Executor. With an executor of
// width above 1 it verifies the signatures of the set's members on its
// threads first and then walks the list in order exactly as one thread does,
// so the verdict and the message never depend on the executor. Pure reads of
// the state; safe on any thread holding a shared reference.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "crypto/alg.h"
#include "smt/executor.h"
#include "state/state.h"
#include "types/commit.h"
#include "types/vote.h"
#include "util/bytes.h"
#include "util/result.h"

namespace qvl::exec {

// The executor that runs every job on the calling thread (the default of
// every call here that takes one).
smt::Executor& serial_executor();

// The voter's weight in `set`, or "vote from a validator outside the active
// set" / "bad vote signature". Height and round are not compared with
// anything.
Result<uint64_t> check_vote(const State& state, std::span<const ActiveValidator> set,
                            const types::Vote& vote);

// Success when `commit` names `block_hash` and its distinct signers of `set`
// hold more than two thirds of the set's weight (3 × signed > 2 × total, in
// 128 bits). Refusals in check order: "commit is for a different block";
// then per signature in list order "duplicate signer in commit" or
// check_vote's message; then "commit lacks +2/3 of voting weight". The walk
// is every certificate's (light::weigh_commit), with outsiders refused.
Status verify_commit(const State& state, std::span<const ActiveValidator> set, const types::Commit& commit,
                     const Hash& block_hash, smt::Executor& ex = serial_executor());

// One signature to verify, its bytes borrowed from the caller.
struct SigCheck {
  Alg alg;
  ByteView pubkey;
  ByteView message;
  ByteView sig;
};

// crypto::verify of each check, spread over the executor; out[i] is 1 for a
// signature that verifies. An executor of width 1 runs them in order.
std::vector<uint8_t> verify_all(std::span<const SigCheck> checks, smt::Executor& ex);

// The address's weight in `set`, or nullptr when it is not a member.
const ActiveValidator* member(std::span<const ActiveValidator> set, const Address& a);

// The summed weight of a set, in 128 bits.
u128 total_weight(std::span<const ActiveValidator> set);

}  // namespace qvl::exec
