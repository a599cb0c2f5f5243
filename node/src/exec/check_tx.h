// The transaction check: whether one signed transaction may be executed
// against a state at a given time, without changing the state.
//
// check_tx runs the common checks in one fixed order (envelope, the sender's
// key and signature, nonce, fee, sponsor, payer, the payer's vault allowance,
// the limits on delayed actions), then the kind's own rules (kinds.h), then
// the funds check; the first failure is returned with its fixed message.
// It is the only gate before execution: execute_tx assumes it passed.
//
// Purity: reads the state only, except that it may build the state's lazily
// built holder index (a thread-safe one-time initialisation), so several
// threads may check against one shared state at once. Time comes in as
// `now_ms` (a block's timestamp, or the pool's notion of the current time).
//
// Faults: an overflow of a transaction's size (impossible for a transaction
// held in memory) or of a height raises InternalFault; every other outcome
// is a value.
#pragma once

#include <cstdint>
#include <vector>

#include "crypto/address.h"
#include "crypto/alg.h"
#include "state/state.h"
#include "types/tx.h"
#include "util/bytes.h"
#include "util/result.h"

namespace qvl::exec {

inline constexpr uint64_t kMaxTxSize = 32'768;             // bytes of Tx::size()
inline constexpr uint64_t kMaxPendingPerAccount = 64;      // not counting set_safety
inline constexpr uint64_t kMaxPendingTotal = 1'000'000;    // in the whole chain
inline constexpr uint64_t kNewAccountSurcharge = 100'000;  // units per account created
inline constexpr uint64_t kIssueAssetSurcharge = 1'000'000'000;
// Registering a name costs types::name_fee of its length on top.

// Whether signatures are verified. `trusted` keeps every structural key
// rule (algorithm, key bytes, address derivation, the sponsor's key on
// chain) and leaves out only the two crypto::verify calls; it is for
// callers that verified the very same transaction's signatures already
// (the pool after admission) and for measuring the rest of the check.
enum class Signatures { verify, trusted };

// Success or the first refusal (messages in check_tx.cpp, in check order).
Status check_tx(const State& state, const types::Tx& tx, uint64_t now_ms,
                Signatures signatures = Signatures::verify);

// The sender-key check: with a key on chain, the algorithm and any given
// public key must be that key's and the signature must verify under it;
// without one, the given public key must be present, of the algorithm's
// length and derive `address`, and the signature must verify under it.
Status verify_account_sig(const State& state, const Address& address, Alg alg, ByteView pubkey,
                          ByteView message, ByteView sig, Signatures signatures = Signatures::verify);

// The extra fee of a transaction in units: the kind's base (issuing an
// asset, registering a name by its length) plus 100,000 per account the
// transaction creates (exactly those execute_tx creates before charging),
// saturating at the u64 maximum.
uint64_t surcharge(const State& state, const types::Tx& tx);

// The parts of the surcharge: the addresses the transaction creates (the
// sender; the recipient of transfer, mint, asset_transfer and htlc_lock; the
// heirs named by claim_inheritance; each once, without an account yet), the
// kind's own base, and base + 100,000 x created, saturating.
std::vector<Address> created_accounts(const State& state, const types::Tx& tx);
uint64_t kind_surcharge(const types::TxKind& kind);
uint64_t surcharge_for(uint64_t kind_base, size_t created);

// The amount a claimed or refunded contract pays to its beneficiary when
// that beneficiary sends the transaction unsponsored, so that it may pay
// the fee out of it; 0 in every other case.
uint64_t htlc_credit(const State& state, const types::Tx& tx);

}  // namespace qvl::exec
