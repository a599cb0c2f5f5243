// VerifiedTx: one received transaction with what every later step asks of
// it computed once: its id, its witness hash and its size. It is made once
// when the transaction enters the node and then only shared (TxRef), so the
// pool, the proposer and the gossip never hash or measure it again.
//
// `keys_stamp` is set only by the screening that verified both signatures
// (admission::screen): a digest of the keys they were verified under. A
// later check against another state may skip the two signature
// verifications when the keys that state would use have the same digest
// (same_keys); when a recovery has replaced a key since, they do not, and
// the signatures are verified again. A transaction built without screening
// carries no stamp and is always verified in full.
//
// Immutable after make(): safe to share between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "state/state.h"
#include "types/tx.h"
#include "util/bytes.h"

namespace qvl::admission {

struct VerifiedTx {
  types::Tx tx;
  Hash id{};    // Tx::id with the chain's genesis hash
  Hash hash{};  // Tx::hash, the witness hash: the pool's and the caches' key
  uint64_t size = 0;
  std::optional<Hash> keys_stamp;

  const Address& sender() const { return tx.from; }
  const Address& payer() const { return tx.sponsor ? *tx.sponsor : tx.from; }
};

using TxRef = std::shared_ptr<const VerifiedTx>;

// Computes id, hash and size with `genesis_hash`; no stamp.
TxRef make_verified(types::Tx tx, const Hash& genesis_hash);
// The same for many at once, their hashes computed four at a time
// (types::Tx::hash_all); in order.
std::vector<TxRef> make_verified_all(std::vector<types::Tx> txs, const Hash& genesis_hash);
// The same transaction with a stamp of the keys `state` verifies it under.
TxRef with_stamp(const VerifiedTx& v, const State& state);

// The digest of the keys `state` would verify `tx`'s signatures under: the
// sender's key on chain (or, without one, the key the transaction carries)
// and the sponsor's key on chain, when it names a sponsor; with the state's
// genesis hash, which the signed bytes name.
Hash keys_digest(const State& state, const types::Tx& tx);
// Whether `v` was screened under the very keys (and genesis) `state` holds
// for it.
bool same_keys(const VerifiedTx& v, const State& state);

}  // namespace qvl::admission
