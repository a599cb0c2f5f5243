// Hash time-locked contracts: htlc_lock, htlc_claim and htlc_refund. The
// frame settles claims and refunds before the fee is charged (so that the
// beneficiary can pay the fee from them); their kind step only checks.
#include "exec/htlc.h"

#include "crypto/sha256.h"
#include "exec/coins.h"
#include "exec/kinds.h"
#include "exec/later.h"
#include "exec/vault.h"
#include "util/checked.h"

namespace qvl::exec {

// Taking the id from the counter rather than from the table's size means that removing a claimed
// or refunded contract does not free its id. With last_htlc_id at 7 the contract opens under 8.
void create_htlc(State& state, const Address& sender, const pending::HtlcLock& lock, uint64_t now_ms) {
  const uint64_t id = must_add(state.content.last_htlc_id, uint64_t{1});
  Htlc h{sender,
         lock.recipient,
         lock.amount,
         lock.hash_sha256,
         lock.timeout_ms,
         now_ms,
         must_add(state.height, uint64_t{1})};
  state.content.last_htlc_id = id;
  state.content.htlcs.set(id, std::move(h));
}

// ---- htlc_lock

Result<uint64_t> check_kind(const State&, const TxContext& ctx, const types::HtlcLock& kind) {
  if (kind.amount == 0) return Error("zero lock");
  if (kind.recipient == ctx.sender()) return Error("lock to self");
  // Both bounds are inclusive and count from the block time: at 1,000,000 ms a deadline from
  // 1,600,000 to 2,593,000,000 ms passes.
  if (kind.timeout_ms < later_by(ctx.now_ms, kHtlcMinTimeoutMs))
    return fail("timeout must be at least {} minutes after the block time", kHtlcMinTimeoutMs / 60'000);
  if (kind.timeout_ms > later_by(ctx.now_ms, kHtlcMaxTimeoutMs))
    return fail("timeout must be at most {} days after the block time", kHtlcMaxTimeoutMs / 86'400'000);
  // Reporting the amount as the sender's own need lets the funds check cover it before apply_kind
  // debits it.
  return kind.amount;
}

Status apply_kind(State& state, const TxContext& ctx, const types::HtlcLock& kind) {
  QVL_TRY(debit_balance(state, ctx.sender(), kind.amount));
  const pending::HtlcLock lock{kind.recipient, kind.amount, kind.hash_sha256, kind.timeout_ms};
  // When the spend is delayed, no contract exists yet and no id is used; the pending action
  // carries the lock, with its absolute deadline unchanged. The coins have left the balance in
  // both cases.
  if (delay_coin_spend(state, ctx.sender(), kind.amount, ctx.now_ms, lock)) return {};
  create_htlc(state, ctx.sender(), lock, ctx.now_ms);
  return {};
}

// ---- htlc_claim

Result<uint64_t> check_kind(const State& state, const TxContext& ctx, const types::HtlcClaim& kind) {
  const Htlc* h = state.content.htlcs.find(kind.id);
  if (!h) return fail("no open HTLC {}", kind.id);
  // Claim and refund split time at the deadline without overlap: for a timeout of 5,000 ms a claim
  // passes up to 4,999, and from 5,000 on only a refund does.
  if (ctx.now_ms >= h->timeout_ms)
    return fail("HTLC {} expired at {} ms; it can only be refunded", kind.id, h->timeout_ms);
  if (crypto::sha256(ByteView(kind.preimage.data(), kind.preimage.size())) != h->hash_sha256)
    return fail("preimage does not match HTLC {}'s hash", kind.id);
  return uint64_t{0};
}

// By now settle_contract has removed the contract and paid the recipient, so a lookup of the id
// here would find nothing.
Status apply_kind(State&, const TxContext&, const types::HtlcClaim&) { return {}; }

// ---- htlc_refund

Result<uint64_t> check_kind(const State& state, const TxContext& ctx, const types::HtlcRefund& kind) {
  const Htlc* h = state.content.htlcs.find(kind.id);
  if (!h) return fail("no open HTLC {}", kind.id);
  if (ctx.now_ms < h->timeout_ms)
    return fail("HTLC {} cannot be refunded before {} ms", kind.id, h->timeout_ms);
  return uint64_t{0};
}

Status apply_kind(State&, const TxContext&, const types::HtlcRefund&) { return {}; }

}  // namespace qvl::exec
