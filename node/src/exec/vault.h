// The vault window and the delayed actions that every kind group shares.
//
// A vault is an account's `safety` with `vault_limit` > 0. Its window is the
// amount spent over a rolling day, decaying linearly to 0 over 86,400,000 ms.
// Implemented in vault.cpp (exec-core); the kind groups call these and never
// repeat the arithmetic.
#pragma once

#include <cstdint>
#include <optional>

#include "crypto/address.h"
#include "state/pending.h"
#include "types/account.h"
#include "types/tx.h"

namespace qvl {
struct State;
}  // namespace qvl

namespace qvl::exec {

inline constexpr uint64_t kVaultWindowMs = 86'400'000;

// True when the account has safety settings with vault_limit > 0.
bool has_vault(const types::Account& account);

// The decayed window spend at now (0 once a whole day has passed, and for
// an account without a vault).
uint64_t decayed_window(const types::Account& account, uint64_t now_ms);

// vault_limit - decayed_window, floored at 0.
uint64_t remaining_allowance(const types::Account& account, uint64_t now_ms);

// The delay decision of a coin-spending kind (transfer, bond, delegate,
// htlc_lock) at execution, after the sender's balance was debited: with a
// vault, projected = decayed window + amount (saturating); over the limit
// the caller stores `action` as a delayed action and returns (true is
// returned and the window is unchanged); otherwise the window becomes
// projected with window_start_ms = now and false is returned.
bool delay_coin_spend(State& state, const Address& sender, uint64_t amount, uint64_t now_ms,
                      PendingAction action);

// Whether check_tx step 11 applies: the transaction will become a delayed
// action (every case except set_safety needs a vault).
bool will_be_delayed(const State& state, const types::Tx& tx, uint64_t now_ms);

// Stores a delayed action under next_pending_id (then advanced). The due
// time now + delay saturates at the u64 maximum; the id's overflow is an
// internal fault.
void add_pending(State& state, const Address& account, uint64_t delay_ms, uint64_t now_ms,
                 PendingAction action);

// Gives back what a removed entry holds to its account (coins to the
// balance, asset units to the asset balance, nothing otherwise).
void return_held(State& state, const Pending& entry);

}  // namespace qvl::exec
