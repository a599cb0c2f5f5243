#include "admission/verified_tx.h"

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/keccak.h"
#include "util/fast_hash.h"

namespace qvl::admission {

TxRef make_verified(types::Tx tx, const Hash& genesis_hash) {
  auto v = std::make_shared<VerifiedTx>();
  v->id = tx.id(genesis_hash);
  v->hash = tx.hash(genesis_hash);
  v->size = tx.size();
  v->tx = std::move(tx);
  return v;
}

std::vector<TxRef> make_verified_all(std::vector<types::Tx> txs, const Hash& genesis_hash) {
  std::vector<Hash> ids(txs.size()), hashes(txs.size());
  types::Tx::hash_all(txs, genesis_hash, ids, hashes);
  std::vector<TxRef> out;
  out.reserve(txs.size());
  for (size_t i = 0; i < txs.size(); ++i) {
    auto v = std::make_shared<VerifiedTx>();
    v->id = ids[i];
    v->hash = hashes[i];
    v->size = txs[i].size();
    v->tx = std::move(txs[i]);
    out.push_back(std::move(v));
  }
  return out;
}

TxRef with_stamp(const VerifiedTx& v, const State& state) {
  auto out = std::make_shared<VerifiedTx>(v);
  out->keys_stamp = keys_digest(state, v.tx);
  return out;
}

namespace {

void append_key(std::string& out, uint8_t alg_id, ByteView key) {
  const uint8_t head[5] = {alg_id, static_cast<uint8_t>(key.size() >> 24),
                           static_cast<uint8_t>(key.size() >> 16), static_cast<uint8_t>(key.size() >> 8),
                           static_cast<uint8_t>(key.size())};
  out.append(reinterpret_cast<const char*>(head), sizeof head);
  out.append(reinterpret_cast<const char*>(key.data()), key.size());
}

// The digests of the keys met last. A digest hashes 1,312 bytes or more (a
// sender's ML-DSA-44 key, a sponsor's), and it is asked for every pooled
// transaction at every block (pool admission, pruning, the block check's
// test of a vouched-for copy) while an account's keys hardly ever change.
// Each slot keeps the bytes its digest was made of and a hit is compared
// with them in full, so a colliding slot only costs the hashing it would
// have cost anyway. About 6 MB when full of ML-DSA-44 keys.
class DigestMemo {
 public:
  std::optional<Hash> find(std::string_view material, uint64_t h) {
    std::lock_guard lock(mu_);
    const Slot& s = slots_[h % kSlots];
    if (s.used && s.h == h && s.material == material) return s.digest;
    return std::nullopt;
  }
  void put(std::string_view material, uint64_t h, const Hash& digest) {
    std::lock_guard lock(mu_);
    Slot& s = slots_[h % kSlots];
    s.h = h;
    s.material.assign(material);
    s.digest = digest;
    s.used = true;
  }

 private:
  static constexpr size_t kSlots = 4096;
  struct Slot {
    uint64_t h = 0;
    std::string material;
    Hash digest{};
    bool used = false;
  };
  std::mutex mu_;  // leaf lock, held for one slot's comparison or copy
  std::array<Slot, kSlots> slots_;
};

DigestMemo& digest_memo() {
  static DigestMemo memo;
  return memo;
}

}  // namespace

Hash keys_digest(const State& state, const types::Tx& tx) {
  // The bytes hashed: the genesis hash (the signed bytes name it, so a
  // stamp holds for one chain only), then each key with its algorithm and
  // length.
  thread_local std::string material;
  material.clear();
  material.append(reinterpret_cast<const char*>(state.genesis_hash.data()), state.genesis_hash.size());
  const types::Account* sender = state.content.accounts.find(tx.from);
  if (sender && sender->key)
    append_key(material, sender->key->alg.id(), sender->key->pubkey);
  else
    append_key(material, tx.alg.id(), tx.pubkey);
  if (tx.sponsor) {
    const types::Account* sp = state.content.accounts.find(*tx.sponsor);
    if (sp && sp->key)
      append_key(material, sp->key->alg.id(), sp->key->pubkey);
    else
      append_key(material, 0xff, {});
  }
  const uint64_t h = fast_hash(material);
  if (std::optional<Hash> d = digest_memo().find(material, h)) return *d;
  const Hash d = crypto::sha3_256(as_bytes(material));
  digest_memo().put(material, h, d);
  return d;
}

bool same_keys(const VerifiedTx& v, const State& state) {
  return v.keys_stamp && *v.keys_stamp == keys_digest(state, v.tx);
}

}  // namespace qvl::admission
