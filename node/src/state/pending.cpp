/*
 * Encodes a delayed action into the bytes of its leaf and tells how many coins it holds.
 * leaf_bytes writes the shared fields and the variant index, then visits the action with Members.
 */
#include "state/pending.h"

#include "crypto/enc.h"

namespace qvl {

namespace {

// Writes no tag: Transfer and Delegate both give an address then an amount, so only the index byte
// from leaf_bytes tells them apart.
struct Members {
  Enc& e;
  void operator()(const pending::Transfer& a) { e.addr(a.to).u64(a.amount); }
  void operator()(const pending::SetSafety& a) { e.put(a.safety); }
  void operator()(const pending::AssetTransfer& a) { e.u64(a.asset).addr(a.to).u64(a.amount); }
  void operator()(const pending::HtlcLock& a) {
    e.addr(a.recipient).u64(a.amount).hash32(a.hash_sha256).u64(a.timeout_ms);
  }
  void operator()(const pending::Bond& a) { e.u64(a.amount); }
  void operator()(const pending::Delegate& a) { e.addr(a.validator).u64(a.amount); }
  void operator()(const pending::Mint& a) { e.u64(a.asset).addr(a.to).u64(a.amount); }
  void operator()(const pending::Burn& a) { e.u64(a.asset).u64(a.amount); }
  void operator()(const pending::UpdateAsset& a) {
    e.u64(a.asset).boolean(a.renounce_freeze).boolean(a.renounce_clawback).opt_u64(a.mint_allowance);
  }
  void operator()(const pending::Unfreeze& a) { e.u64(a.asset).addr(a.account); }
};

}  // namespace

// A coin-holding variant without a line here would count as 0, and check_invariant would find the
// total short of kSupplyCap.
uint64_t held_coins(const PendingAction& a) {
  if (auto* t = std::get_if<pending::Transfer>(&a)) return t->amount;
  if (auto* h = std::get_if<pending::HtlcLock>(&a)) return h->amount;
  if (auto* b = std::get_if<pending::Bond>(&a)) return b->amount;
  if (auto* d = std::get_if<pending::Delegate>(&a)) return d->amount;
  return 0;
}

json::Value pending_action_value(const PendingAction& a) { return json::to_value(a); }

Bytes Pending::leaf_bytes() const {
  Enc e;
  // The index follows the order of PendingAction (a Bond writes 4), so reordering the alternatives
  // changes the leaf bytes.
  e.reserve(128).addr(account).u64(execute_at_ms).u8(static_cast<uint8_t>(action.index()));
  std::visit(Members{e}, action);
  return e.finish();
}

}  // namespace qvl
