#include "admission/verified_tx.h"

#include "crypto/keccak.h"

namespace qvl::admission {

TxRef make_verified(types::Tx tx, const Hash& genesis_hash) {
  auto v = std::make_shared<VerifiedTx>();
  v->id = tx.id(genesis_hash);
  v->hash = tx.hash(genesis_hash);
  v->size = tx.size();
  v->tx = std::move(tx);
  return v;
}

TxRef with_stamp(const VerifiedTx& v, const State& state) {
  auto out = std::make_shared<VerifiedTx>(v);
  out->keys_stamp = keys_digest(state, v.tx);
  return out;
}

namespace {

void absorb_key(crypto::Sha3_256& h, uint8_t alg_id, ByteView key) {
  const uint8_t head[5] = {alg_id, static_cast<uint8_t>(key.size() >> 24),
                           static_cast<uint8_t>(key.size() >> 16), static_cast<uint8_t>(key.size() >> 8),
                           static_cast<uint8_t>(key.size())};
  h.update(ByteView(head, sizeof head));
  h.update(key);
}

}  // namespace

Hash keys_digest(const State& state, const types::Tx& tx) {
  crypto::Sha3_256 h;
  // The signed bytes name the genesis: a stamp holds for one chain only.
  h.update(state.genesis_hash);
  const types::Account* sender = state.content.accounts.find(tx.from);
  if (sender && sender->key)
    absorb_key(h, sender->key->alg.id(), sender->key->pubkey);
  else
    absorb_key(h, tx.alg.id(), tx.pubkey);
  if (tx.sponsor) {
    const types::Account* sp = state.content.accounts.find(*tx.sponsor);
    if (sp && sp->key)
      absorb_key(h, sp->key->alg.id(), sp->key->pubkey);
    else
      absorb_key(h, 0xff, {});
  }
  return h.finish();
}

bool same_keys(const VerifiedTx& v, const State& state) {
  return v.keys_stamp && *v.keys_stamp == keys_digest(state, v.tx);
}

}  // namespace qvl::admission
