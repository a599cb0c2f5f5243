/*
 * Gathers the keys that the state gives for a set of transactions, builds their signing messages,
 * and hands all signatures to verify_all as one flat batch. The results are folded back into one
 * record per transaction in ahead_, together with copies of the keys used. mode later looks the
 * keys up again on the state of that moment and compares them with those copies. A transaction
 * that was not tried, failed, or now has other keys depends on PreVerified, and failing that is
 * verified in turn.
 */
#include "exec/tx_sigs.h"

#include <optional>

#include "exec/commit_verify.h"

namespace qvl::exec {

namespace {

// The public key is borrowed from the account or the transaction, so a KeyUse must not outlive
// either; verify copies the bytes it keeps.
struct KeyUse {
  Alg alg;
  const Bytes* pubkey;
};

// The key check_tx verifies the sender's signature with.
std::optional<KeyUse> sender_key(const State& s, const types::Tx& tx) {
  const types::Account* a = s.content.accounts.find(tx.from);
  if (a && a->key) return KeyUse{a->key->alg, &a->key->pubkey};
  if (tx.pubkey.empty()) return std::nullopt;
  return KeyUse{tx.alg, &tx.pubkey};
}

// The key check_tx verifies the sponsor's signature with.
std::optional<KeyUse> sponsor_key(const State& s, const types::Tx& tx) {
  if (!tx.sponsor) return std::nullopt;
  const types::Account* a = s.content.accounts.find(*tx.sponsor);
  if (a && a->key) return KeyUse{a->key->alg, &a->key->pubkey};
  return std::nullopt;
}

bool same(const std::optional<KeyUse>& k, Alg alg, const Bytes& pubkey) {
  return k && k->alg == alg && *k->pubkey == pubkey;
}

}  // namespace

void TxSigCache::verify(const State& s, std::span<const size_t> idx, smt::Executor& ex) {
  std::vector<Bytes> messages;
  std::vector<SigCheck> checks;
  std::vector<size_t> owner;
  messages.reserve(2 * idx.size());
  for (size_t i : idx) {
    const types::Tx& tx = txs_[i];
    Ahead& a = ahead_[i];
    // Set before any key lookup, so verify_if does not pick the transaction again even when no key
    // was found.
    a.tried = true;
    const std::optional<KeyUse> k = sender_key(s, tx);
    if (!k) continue;
    a.sender_alg = k->alg;
    a.sender_pubkey = *k->pubkey;
    if (tx.sponsor) {
      const std::optional<KeyUse> sk = sponsor_key(s, tx);
      if (!sk) continue;
      a.sponsored = true;
      a.sponsor_alg = sk->alg;
      a.sponsor_pubkey = *sk->pubkey;
    }
    a.usable = true;
  }
  // The checks borrow the keys and messages: both are complete before the
  // first check is made, and neither moves afterwards.
  for (size_t i : idx) {
    const Ahead& a = ahead_[i];
    if (!a.usable) continue;
    messages.push_back(txs_[i].signing_bytes(s.genesis_hash));
    if (a.sponsored) messages.push_back(txs_[i].sponsor_sign_bytes(s.genesis_hash));
  }
  // Walks messages in the order they were pushed, so both loops must skip the same transactions
  // and take the sender before the sponsor.
  size_t m = 0;
  for (size_t i : idx) {
    const Ahead& a = ahead_[i];
    if (!a.usable) continue;
    checks.push_back(SigCheck{a.sender_alg, a.sender_pubkey, messages[m++], txs_[i].sig});
    owner.push_back(i);
    if (a.sponsored) {
      checks.push_back(SigCheck{a.sponsor_alg, a.sponsor_pubkey, messages[m++], txs_[i].sponsor_sig});
      owner.push_back(i);
    }
  }
  const std::vector<uint8_t> ok = verify_all(checks, ex);
  // One failed signature, the sender's or the sponsor's, discards the result for the whole
  // transaction.
  for (size_t k = 0; k < ok.size(); ++k)
    if (!ok[k]) ahead_[owner[k]].usable = false;
}

Signatures TxSigCache::mode(const State& s, size_t i, const PreVerified* pre) const {
  const Ahead& a = ahead_[i];
  const types::Tx& tx = txs_[i];
  const bool ahead = a.usable && same(sender_key(s, tx), a.sender_alg, a.sender_pubkey) &&
                     tx.sponsor.has_value() == a.sponsored &&
                     (!a.sponsored || same(sponsor_key(s, tx), a.sponsor_alg, a.sponsor_pubkey));
  if (ahead || (pre && pre->verified(s, tx))) return Signatures::trusted;
  return Signatures::verify;
}

}  // namespace qvl::exec
