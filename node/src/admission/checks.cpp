/*
 * Screens transactions against a read-only state, cheapest test first, so that signatures are
 * verified only once the refusal cache and the arithmetic checks have let the transaction through.
 * A signature refusal carries a Remember value, which screen turns into a cache entry under the
 * plain hash, into one under a key bound to the current account keys, or into none. A transaction
 * that passes comes back as a copy stamped with the digest of those keys.
 */
#include "admission/checks.h"

#include <string>

#include "admission/rejected.h"
#include "crypto/keccak.h"
#include "crypto/verify.h"
#include "exec/check_tx.h"
#include "util/u128.h"

namespace qvl::admission {

Status cheap_checks(const State& state, const types::Tx& tx, uint64_t now_ms) {
  if (tx.version != 1) return fail("transaction version {} is not accepted", tx.version);
  const uint64_t size = tx.size();
  if (size > exec::kMaxTxSize) return fail("transaction too large: {} bytes", size);
  if (tx.chain_id != state.chain_id) return Error("wrong chain id");
  const uint64_t base_fee = state.content.base_fee;
  if (tx.max_fee_per_byte < base_fee)
    return fail("max_fee_per_byte {} is below the base fee {}", tx.max_fee_per_byte, base_fee);

  const types::Account* sender = state.content.accounts.find(tx.from);
  const uint64_t n = sender ? sender->nonce : 0;
  if (tx.nonce < n) return fail("nonce {} already used", tx.nonce);
  // The test above keeps this subtraction from wrapping. With an account nonce of 5, nonces 5 to
  // 68 pass and 69 is refused; an unknown sender counts from 0.
  if (tx.nonce - n >= kNonceWindow) return fail("nonce {} is too far ahead", tx.nonce);

  const types::Account* payer = tx.sponsor ? state.content.accounts.find(*tx.sponsor) : sender;
  u128 have = payer ? payer->spendable(now_ms) : 0;
  // Only a sender paying for itself gets this credit; a sponsor must cover the fee from its
  // spendable balance.
  if (!tx.sponsor) have += exec::htlc_credit(state, tx);
  // Widening base_fee first keeps the product from overflowing 64 bits. The charge uses the base
  // fee, not max_fee_per_byte: base fee 10, 500 bytes, tip 20 and no surcharge need 5020.
  const u128 fee = u128{base_fee} * size + tx.tip + exec::surcharge(state, tx);
  if (have < fee) return Error("balance does not cover the fee");
  return {};
}

namespace {

// How the rejected cache may remember a refusal of the sender-key check.
// A bad signature verified under a key the transaction carries is decided
// by its bytes like the rest; under the key on chain it depends on that
// key, so it goes with the keys.
Remember sender_refusal(const std::string& message, const types::Tx& tx) {
  // Matching is by exact message text: a message reworded where it is produced but not here falls
  // through to never and is no longer cached.
  if (message == "public key has the wrong length" || message == "public key does not match the address")
    return Remember::by_hash;
  if (message == "bad signature") return tx.pubkey.empty() ? Remember::with_keys : Remember::by_hash;
  return Remember::never;
}

SignatureRefusal refusal(std::string message, Remember remember) {
  return {Error(std::move(message)), remember};
}

}  // namespace

Result<void, SignatureRefusal> check_signatures(const State& state, const types::Tx& tx, bool trusted) {
  const exec::Signatures mode = trusted ? exec::Signatures::trusted : exec::Signatures::verify;
  const Bytes signing = trusted ? Bytes{} : tx.signing_bytes(state.genesis_hash);
  Status own = exec::verify_account_sig(state, tx.from, tx.alg, tx.pubkey, signing, tx.sig, mode);
  if (!own.ok()) return SignatureRefusal{own.error(), sender_refusal(own.error().message(), tx)};

  if (tx.sponsor) {
    if (*tx.sponsor == tx.from) return refusal("sponsor must be a different account", Remember::by_hash);
    const types::Account* sp = state.content.accounts.find(*tx.sponsor);
    if (sp == nullptr || !sp->key) return refusal("sponsor account has no key on-chain", Remember::never);
    if (!trusted && !crypto::verify(sp->key->alg, sp->key->pubkey, tx.sponsor_sign_bytes(state.genesis_hash),
                                    tx.sponsor_sig))
      return refusal("bad sponsor signature", Remember::with_keys);
  } else if (!tx.sponsor_sig.empty()) {
    return refusal("sponsor signature without a sponsor", Remember::by_hash);
  }
  return {};
}

Hash rejection_key(const Hash& tx_hash, const Hash& keys_digest) {
  crypto::Sha3_256 h;
  h.update(as_bytes("QVL-REJECTED"));
  h.update(tx_hash);
  h.update(keys_digest);
  return h.finish();
}

bool was_rejected(const State& state, const VerifiedTx& tx) {
  const Rejected& cache = rejected();
  // The keys digest is computed only when the plain hash is not found.
  return cache.contains(tx.hash) || cache.contains(rejection_key(tx.hash, keys_digest(state, tx.tx)));
}

Status signature_checks(const State& state, const types::Tx& tx) {
  auto r = check_signatures(state, tx);
  if (!r.ok()) return r.error().error;
  return {};
}

Result<TxRef> screen(const State& state, const TxRef& tx, uint64_t now_ms) {
  Rejected& cache = rejected();
  // One digest serves the lookup, the cache entry and the stamp, so all three refer to the same
  // keys.
  const Hash keys = keys_digest(state, tx->tx);
  const Hash keyed = rejection_key(tx->hash, keys);
  if (cache.contains(tx->hash) || cache.contains(keyed)) return Error(std::string(kAlreadyRejected));
  // A refusal here returns uncached, because a nonce too far ahead or a short balance may pass
  // against a later state.
  QVL_TRY(cheap_checks(state, tx->tx, now_ms));
  auto sigs = check_signatures(state, tx->tx);
  if (!sigs.ok()) {
    switch (sigs.error().remember) {
      case Remember::by_hash: cache.insert(tx->hash); break;
      case Remember::with_keys: cache.insert(keyed); break;
      case Remember::never: break;
    }
    return sigs.error().error;
  }
  // The stamp goes on a copy, leaving the caller's transaction unchanged.
  auto out = std::make_shared<VerifiedTx>(*tx);
  out->keys_stamp = keys;
  return TxRef(std::move(out));
}

}  // namespace qvl::admission
