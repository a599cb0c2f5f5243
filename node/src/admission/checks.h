// The screening a transaction passes before it costs the consensus loop any
// work: the HTTP API's transaction route and the peer transaction worker run
// it on their own threads, against the state of the last final block.
//
// cheap_checks: the envelope, a window of 64 nonces and the payer's means
// for this one fee; no signature is verified.
// signature_checks: the sender's signature and the sponsor rules.
// screen: the whole road, with the rejected cache (rejected.h) in front.
//
// These are necessary conditions only; the pool's admission decides.
// All are pure functions of a shared, read-only state and run on any thread;
// screen takes the rejected cache's lock twice at most, never with another.
#pragma once

#include <cstdint>
#include <string_view>

#include "admission/verified_tx.h"
#include "state/state.h"
#include "types/tx.h"
#include "util/result.h"

namespace qvl::admission {

inline constexpr uint64_t kNonceWindow = 64;

// The answer to a transaction whose witness hash is in the rejected cache.
inline constexpr std::string_view kAlreadyRejected =
    "this exact transaction was already rejected (bad signature)";

Status cheap_checks(const State& state, const types::Tx& tx, uint64_t now_ms);

// A refusal of signature_checks, and what the rejected cache may remember
// of it. The cache may hold only refusals that cannot turn into a pass
// later:
//   by_hash: the transaction's bytes alone decide (a carried key of the
//     wrong length or of another address, a sponsor that is the sender, a
//     sponsor signature without a sponsor);
//   with_keys: a signature that does not verify (the sender's or the
//     sponsor's). The bytes decide it together with the keys verified
//     under, which a recovery may replace, so it is remembered under the
//     witness hash and the digest of those keys (rejection_key): once the
//     keys change, the transaction is verified afresh.
//   never: the state decides (no key on chain yet, a first transaction
//     without its key, a key or algorithm that is not the account's, a
//     sponsor without a key on chain): the same transaction may pass a
//     block later, so it is answered with its own message and not
//     remembered.
enum class Remember : uint8_t { never, by_hash, with_keys };

struct SignatureRefusal {
  Error error;
  Remember remember = Remember::never;
};

// The cache key of a refusal remembered with_keys.
Hash rejection_key(const Hash& tx_hash, const Hash& keys_digest);
// Whether the rejected cache holds `tx` under either form of its key.
bool was_rejected(const State& state, const VerifiedTx& tx);

// Success or the first refusal. `trusted` keeps every structural rule and
// skips the two crypto::verify calls (for a transaction whose stamp matches
// the state's keys, see verified_tx.h).
Result<void, SignatureRefusal> check_signatures(const State& state, const types::Tx& tx,
                                                bool trusted = false);
// check_signatures with the refusal's message only.
Status signature_checks(const State& state, const types::Tx& tx);

// The screening road: a transaction in the rejected cache gets
// kAlreadyRejected; then cheap_checks, then signature_checks; a refusal of
// the latter enters the cache as its Remember says. On success, the transaction stamped
// with the keys it was verified under, ready for the pool.
Result<TxRef> screen(const State& state, const TxRef& tx, uint64_t now_ms);

}  // namespace qvl::admission
