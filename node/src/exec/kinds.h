// The rules of each transaction kind, as the transaction check and the
// execution frame call them.
//
// For every kind K of types::TxKind there is one pair:
//
//   Result<uint64_t> check_kind(const State&, const TxContext&, const types::K&);
//     The kind's own refusals, in their fixed order, run by check_tx between
//     the common checks and the funds check. On success it yields the
//     sender's own need: the coins the kind draws from the sender's own
//     spendable balance (the amount of transfer, bond, delegate and
//     htlc_lock; 0 for every other kind). It changes nothing, except that
//     it may build the state's lazily built holder index.
//
//   Status apply_kind(State&, const TxContext&, const types::K&);
//     The kind's effect, run by execute_tx after the frame has created
//     accounts, registered the key, advanced the nonce, settled a contract
//     and charged fee and tip. It runs only after check_kind passed; an
//     error stops the whole block (the caller discards the working copy).
//
// The frame (execute_tx.cpp) and the check (check_tx.cpp) dispatch with
// std::visit over these overloads; each kind's pair lives in the file of its
// group (transfer.cpp, safety.cpp, staking.cpp, assets.cpp, htlc.cpp,
// names.cpp).
#pragma once

#include <cstdint>

#include "crypto/address.h"
#include "state/state.h"
#include "types/tx.h"
#include "types/tx_kind.h"
#include "util/result.h"

namespace qvl::exec {

// What a kind's rules see of the transaction around them.
struct TxContext {
  const types::Tx& tx;
  uint64_t now_ms = 0;  // the block time
  Address proposer{};   // the block's proposer (execution only)
  bool sponsored() const { return tx.sponsor.has_value(); }
  const Address& sender() const { return tx.from; }
  const Address& payer() const { return tx.sponsor ? *tx.sponsor : tx.from; }
};

#define QVL_EXEC_KIND(K)                                                                       \
  Result<uint64_t> check_kind(const State& state, const TxContext& ctx, const types::K& kind); \
  Status apply_kind(State& state, const TxContext& ctx, const types::K& kind);

// transfer.cpp
QVL_EXEC_KIND(Transfer)
QVL_EXEC_KIND(CancelPending)
// safety.cpp
QVL_EXEC_KIND(SetSafety)
QVL_EXEC_KIND(ProposeRecovery)
QVL_EXEC_KIND(ApproveRecovery)
QVL_EXEC_KIND(CancelRecovery)
QVL_EXEC_KIND(ClaimInheritance)
QVL_EXEC_KIND(Heartbeat)
// staking.cpp
QVL_EXEC_KIND(Bond)
QVL_EXEC_KIND(Unbond)
QVL_EXEC_KIND(Delegate)
QVL_EXEC_KIND(Undelegate)
QVL_EXEC_KIND(ClaimRewards)
QVL_EXEC_KIND(SetCommission)
// assets.cpp
QVL_EXEC_KIND(IssueAsset)
QVL_EXEC_KIND(Mint)
QVL_EXEC_KIND(AssetTransfer)
QVL_EXEC_KIND(Burn)
QVL_EXEC_KIND(SetFrozen)
QVL_EXEC_KIND(Clawback)
QVL_EXEC_KIND(UpdateAsset)
// htlc.cpp
QVL_EXEC_KIND(HtlcLock)
QVL_EXEC_KIND(HtlcClaim)
QVL_EXEC_KIND(HtlcRefund)
// names.cpp
QVL_EXEC_KIND(RegisterName)
QVL_EXEC_KIND(ReleaseName)

#undef QVL_EXEC_KIND

}  // namespace qvl::exec
