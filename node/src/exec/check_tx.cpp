/*
 * Decides whether a transaction may run, working from cheap envelope tests to balances and reading
 * the state without changing it. check_tx looks the sender up once and reuses that pointer for the
 * key, nonce and funds steps. The surcharge helpers turn the accounts a transaction would create
 * into part of the fee, and that fee is then held against the payer's vault allowance and
 * spendable balance. The order matters: the first failing step fixes the message returned, and the
 * helpers used before check_kind must cope with targets that do not exist.
 */
#include "exec/check_tx.h"

#include <algorithm>
#include <variant>
#include <vector>

#include "crypto/verify.h"
#include "exec/kinds.h"
#include "exec/vault.h"
#include "types/name.h"
#include "util/checked.h"
#include "util/u128.h"

namespace qvl::exec {

namespace {

// Null means no account. The pointer refers into the state, so it is good only while the accounts
// stay unchanged.
const types::Account* account_of(const State& state, const Address& a) {
  return state.content.accounts.find(a);
}

// The sender's delayed actions other than set_safety.
uint64_t pending_of(const State& state, const Address& sender) {
  // Walks the queue of the whole chain, not a per-account list, so the cost grows with every
  // queued action.
  uint64_t n = 0;
  for (const Pending& p : state.content.pending.values())
    if (p.account == sender && !std::holds_alternative<pending::SetSafety>(p.action)) ++n;
  return n;
}

}  // namespace

namespace {

// verify_account_sig with the account already looked up (nullptr: none).
Status verify_key(const types::Account* acct, const Address& address, Alg alg, ByteView pubkey,
                  ByteView message, ByteView sig, Signatures signatures) {
  // An account can exist without a key, for instance after only receiving coins; it then takes the
  // second path, like an address with no account.
  if (acct && acct->key) {
    const types::AccountKey& key = *acct->key;
    if (alg != key.alg) return Error("algorithm does not match the account's key");
    // The key may be left out once it is on chain; if given, it must match byte for byte.
    if (!pubkey.empty() && !std::equal(pubkey.begin(), pubkey.end(), key.pubkey.begin(), key.pubkey.end()))
      return Error("public key does not match the account's key");
    if (signatures == Signatures::verify && !crypto::verify(key.alg, key.pubkey, message, sig))
      return Error("bad signature");
    return {};
  }
  if (pubkey.empty()) return Error("first transaction from an account must include its public key");
  if (pubkey.size() != alg.public_key_size()) return Error("public key has the wrong length");
  // With no key on chain, the address derivation is the only link between key and account. Without
  // this test anyone could sign for the address with a key of their own.
  if (Address::from_pubkey(alg.id(), pubkey) != address)
    return Error("public key does not match the address");
  if (signatures == Signatures::verify && !crypto::verify(alg, pubkey, message, sig))
    return Error("bad signature");
  return {};
}

}  // namespace

// Looks the account up itself; check_tx calls verify_key directly because it already holds the
// sender.
Status verify_account_sig(const State& state, const Address& address, Alg alg, ByteView pubkey,
                          ByteView message, ByteView sig, Signatures signatures) {
  return verify_key(account_of(state, address), address, alg, pubkey, message, sig, signatures);
}

std::vector<Address> created_accounts(const State& state, const types::Tx& tx) {
  // At most the sender, one recipient or ten heirs: a short list, each
  // address kept once, in the order met.
  std::vector<Address> out;
  auto take = [&](const Address& a) {
    // Tests both the state and the list, so a new sender that transfers to itself counts once.
    if (!state.content.accounts.contains(a) && std::find(out.begin(), out.end(), a) == out.end())
      out.push_back(a);
  };
  take(tx.from);
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, types::Transfer> || std::is_same_v<K, types::Mint> ||
                      std::is_same_v<K, types::AssetTransfer>) {
          take(k.to);
        } else if constexpr (std::is_same_v<K, types::HtlcLock>) {
          take(k.recipient);
        } else if constexpr (std::is_same_v<K, types::ClaimInheritance>) {
          const types::Account* acct = account_of(state, k.account);
          // Runs before check_kind has judged the claim, so a missing account or one without
          // safety settings simply adds no heirs.
          if (acct && acct->safety)
            for (const types::Heir& h : acct->safety->heirs) take(h.address);
        }
      },
      tx.kind);
  return out;
}

uint64_t kind_surcharge(const types::TxKind& kind) {
  if (std::holds_alternative<types::IssueAsset>(kind)) return kIssueAssetSurcharge;
  if (const auto* n = std::get_if<types::RegisterName>(&kind)) return types::name_fee(n->name.size());
  return 0;
}

// Summed in 128 bits and capped, because a wrapped sum would turn a huge surcharge into a small
// one. Example: a base of 1,000,000,000 with one created account gives 1,000,100,000.
uint64_t surcharge_for(uint64_t kind_base, size_t created) {
  const u128 total = u128{kind_base} + u128{kNewAccountSurcharge} * created;
  return total > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(total);
}

uint64_t surcharge(const State& state, const types::Tx& tx) {
  return surcharge_for(kind_surcharge(tx.kind), created_accounts(state, tx).size());
}

uint64_t htlc_credit(const State& state, const types::Tx& tx) {
  if (tx.sponsor) return 0;
  const Htlc* h = nullptr;
  bool to_recipient = false;
  if (const auto* c = std::get_if<types::HtlcClaim>(&tx.kind)) {
    h = state.content.htlcs.find(c->id);
    to_recipient = true;
  } else if (const auto* r = std::get_if<types::HtlcRefund>(&tx.kind)) {
    h = state.content.htlcs.find(r->id);
  }
  // Covers both an id that is not found and a kind that is neither claim nor refund.
  if (h == nullptr) return 0;
  // A claim pays the recipient and a refund pays the sender of the contract; anyone else
  // submitting it gets no credit towards the fee.
  const Address& beneficiary = to_recipient ? h->recipient : h->sender;
  return beneficiary == tx.from ? h->amount : 0;
}

Status check_tx(const State& state, const types::Tx& tx, uint64_t now_ms, Signatures signatures) {
  const Content& c = state.content;

  // 1-3. Envelope.
  if (tx.chain_id != state.chain_id) return Error("wrong chain id");
  if (tx.version != 1) return fail("transaction version {} is not accepted at this height", tx.version);
  const uint64_t size = tx.size();
  if (size > kMaxTxSize) return fail("transaction too large: {} bytes (limit {})", size, kMaxTxSize);

  // 4. The sender's key and signature (the signing bytes only when they are
  // verified).
  const types::Account* sender = account_of(state, tx.from);
  // Left empty when signatures are trusted, since verify_key then never reads the message.
  const Bytes signing = signatures == Signatures::verify ? tx.signing_bytes(state.genesis_hash) : Bytes{};
  QVL_TRY(verify_key(sender, tx.from, tx.alg, tx.pubkey, signing, tx.sig, signatures));

  // 5-6. Nonce and fee rate.
  const uint64_t expected_nonce = sender ? sender->nonce : 0;
  // Exact match: a nonce ahead of the account's is refused just like a used one. A sender without
  // an account starts at 0.
  if (tx.nonce != expected_nonce) return fail("bad nonce: expected {}, got {}", expected_nonce, tx.nonce);
  // The maximum is only a ceiling; the fee below is computed from the base fee. With a base fee of
  // 10 and a maximum of 15, each byte costs 10.
  if (tx.max_fee_per_byte < c.base_fee)
    return fail("max_fee_per_byte {} is below the base fee {}", tx.max_fee_per_byte, c.base_fee);

  // 7. Fee and fee + tip, in 128 bits (each factor below 2^64, so no wrap).
  const u128 fee = u128{surcharge(state, tx)} + u128{c.base_fee} * size;
  const u128 fee_tip = fee + tx.tip;

  // 8. Sponsor.
  if (!tx.sponsor && !tx.sponsor_sig.empty()) return Error("sponsor signature without a sponsor");
  if (tx.sponsor) {
    if (*tx.sponsor == tx.from) return Error("sponsor must be a different account");
    const types::Account* sp = account_of(state, *tx.sponsor);
    // The sponsor's signature is verified under the key stored on chain, so an account that has
    // none yet cannot sponsor.
    if (sp == nullptr || !sp->key) return Error("sponsor account has no key on-chain");
    if (signatures == Signatures::verify &&
        !crypto::verify(sp->key->alg, sp->key->pubkey, tx.sponsor_sign_bytes(state.genesis_hash),
                        tx.sponsor_sig))
      return Error("bad sponsor signature");
  }

  // 9-10. Payer funds and the payer's vault.
  const Address& payer = tx.sponsor ? *tx.sponsor : tx.from;
  const types::Account* payer_acct = tx.sponsor ? account_of(state, payer) : sender;
  const uint64_t payer_spendable = payer_acct ? payer_acct->spendable(now_ms) : 0;
  // Only fee and tip are compared here, not the amount the kind moves, and an HTLC credit does not
  // widen the allowance.
  if (payer_acct && has_vault(*payer_acct)) {
    const uint64_t left = remaining_allowance(*payer_acct, now_ms);
    if (fee_tip > left)
      return fail("the fee ({} units) exceeds the vault's remaining daily allowance ({} units)",
                  to_string_u128(fee_tip), left);
  }

  // 11. Limits on delayed actions.
  if (will_be_delayed(state, tx, now_ms)) {
    // Counted only for a transaction that will be delayed, which spares the others the walk over
    // the queue.
    const uint64_t n = pending_of(state, tx.from);
    if (n >= kMaxPendingPerAccount)
      return fail("this account already has {} delayed actions queued (limit {})", n, kMaxPendingPerAccount);
    if (c.pending.size() >= kMaxPendingTotal)
      return fail("the chain holds {} delayed actions already; try a smaller amount or later",
                  kMaxPendingTotal);
  }

  // 12. The kind's own rules.
  const TxContext ctx{tx, now_ms, Address{}};
  auto own = std::visit([&](const auto& k) { return check_kind(state, ctx, k); }, tx.kind);
  if (!own.ok()) return own.error();
  // What the sender itself must hold for the action, apart from the fee.
  const uint64_t need = *own;

  // 13. Funds.
  const uint64_t credit = htlc_credit(state, tx);
  // With a sponsor the two balances are tested separately: for a need of 500 and a fee with tip of
  // 30, the sponsor must have 30 and the sender 500. The credit is 0 here, as htlc_credit gives
  // none to sponsored transactions.
  if (tx.sponsor) {
    if (u128{payer_spendable} + credit < fee_tip)
      return Error("sponsor has insufficient balance for the fee");
    const uint64_t have = sender ? sender->spendable(now_ms) : 0;
    if (have < need) return fail("insufficient balance: need {}, have {}", need, have);
  } else {
    // One account covers both parts, so the same example needs 530. A claimer with nothing
    // spendable still passes if the contract's amount covers the total.
    const u128 total_need = fee_tip + need;
    const u128 have = u128{payer_spendable} + credit;
    if (have < total_need)
      return fail("insufficient unlocked balance: need {}, have {}", to_string_u128(total_need),
                  to_string_u128(have));
  }
  return {};
}

}  // namespace qvl::exec
