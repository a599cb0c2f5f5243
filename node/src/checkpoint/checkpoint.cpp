/*
 * Serialises, gathers and judges operator signatures over block statements. Signing and
 * verification both build the message through the same serialiser, so a change to its fields or
 * their order invalidates signatures already made. Merging goes by operator address and leaves bad
 * signatures in place; verification skips them when it counts, and choosing the best entry runs
 * that verification on each element. No state is kept between calls.
 */
#include "checkpoint/checkpoint.h"

#include <algorithm>
#include <set>

#include "crypto/enc.h"
#include "crypto/tags.h"
#include "crypto/verify.h"

namespace qvl::checkpoint {

Bytes Statement::sign_bytes() const {
  // The size passed covers what follows the tag: 4 length bytes, the chain id, then three 32-byte
  // hashes and two 8-byte integers (3 * 32 + 2 * 8 = 112).
  return Enc(tags::kCheckpoint, 4 + chain_id.size() + 112)
      .str(chain_id)
      .hash32(genesis_hash)
      .u64(height)
      .hash32(block_hash)
      .hash32(next_validators_hash)
      .u64(time_ms)
      .finish();
}

Result<OperatorSig> sign(const KeyPair& key, const Statement& statement) {
  QVL_ASSIGN(Bytes sig, key.sign(statement.sign_bytes()));
  return OperatorSig{key.address(), key.alg, key.public_key, std::move(sig)};
}

Result<std::vector<SignedCheckpoint>> merge(std::vector<SignedCheckpoint> list, SignedCheckpoint checkpoint) {
  auto same = std::find_if(list.begin(), list.end(),
                           [&](const SignedCheckpoint& e) { return e.statement == checkpoint.statement; });
  if (same != list.end()) {
    for (OperatorSig& s : checkpoint.sigs) {
      // Searches the list as it grows, so a second signature by one operator inside the incoming
      // checkpoint is dropped too.
      const bool known = std::any_of(same->sigs.begin(), same->sigs.end(),
                                     [&](const OperatorSig& have) { return have.operator_ == s.operator_; });
      if (!known) same->sigs.push_back(std::move(s));
    }
  } else {
    const Statement& st = checkpoint.statement;
    // No equal statement exists here, so an entry of the same chain and height differs in another
    // field; a different time_ms alone is a conflict.
    const bool conflict = std::any_of(list.begin(), list.end(), [&](const SignedCheckpoint& e) {
      return e.statement.chain_id == st.chain_id && e.statement.height == st.height;
    });
    if (conflict) {
      return fail(
          "CONFLICT: a different block was already signed at height {}; investigate before publishing",
          st.height);
    }
    list.push_back(std::move(checkpoint));
  }
  std::stable_sort(list.begin(), list.end(), [](const SignedCheckpoint& a, const SignedCheckpoint& b) {
    return a.statement.height < b.statement.height;
  });
  return list;
}

Result<uint64_t> verify(const OperatorSet& set, const SignedCheckpoint& checkpoint) {
  const std::set<Address> listed(set.operators.begin(), set.operators.end());
  if (listed.size() != set.operators.size()) return fail("duplicate operator");
  const uint64_t n = set.operators.size();
  if (set.threshold == 0 || set.threshold > n) {
    return fail("threshold must be between 1 and the number of operators");
  }
  // threshold <= n here, so the doubling cannot overflow.
  if (2 * set.threshold <= n) return fail("threshold must be more than half of the operators");
  const Statement& st = checkpoint.statement;
  if (st.chain_id != set.chain_id) {
    return fail("checkpoint is for chain {}, expected {}", st.chain_id, set.chain_id);
  }
  if (st.genesis_hash != set.genesis_hash) return fail("checkpoint names another genesis");

  const Bytes message = st.sign_bytes();
  std::set<Address> counted;
  for (const OperatorSig& s : checkpoint.sigs) {
    if (!listed.contains(s.operator_)) continue;
    if (counted.contains(s.operator_)) continue;
    // The key travels with the signature, so it must hash to the listed address before it can
    // speak for that operator.
    if (Address::from_pubkey(s.alg.id(), s.pubkey) != s.operator_) continue;
    if (s.pubkey.size() != s.alg.public_key_size()) continue;
    if (!crypto::verify(s.alg, s.pubkey, message, s.sig)) continue;
    // Recorded only after a valid signature, so a bad one does not stop a later good one by the
    // same operator from counting.
    counted.insert(s.operator_);
  }
  const uint64_t count = counted.size();
  if (count < set.threshold) {
    return fail("only {} of the required {} operators signed this checkpoint", count, set.threshold);
  }
  return count;
}

const SignedCheckpoint* best(const OperatorSet& set, const std::vector<SignedCheckpoint>& list) {
  const SignedCheckpoint* chosen = nullptr;
  for (const SignedCheckpoint& e : list) {
    if (!verify(set, e).ok()) continue;
    if (!chosen || e.statement.height >= chosen->statement.height) chosen = &e;
  }
  return chosen;
}

}  // namespace qvl::checkpoint
