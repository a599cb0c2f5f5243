// Transaction signatures verified ahead of their turn, on an executor's
// threads, for the block frame's ordered checks.
//
// A signature verified ahead is remembered with the key it was verified
// under. At the transaction's turn, mode() answers Signatures::trusted only
// when check_tx would now verify the very same signatures under the very
// same keys (the sender's key on chain, else the one it carries; the
// sponsor's key on chain) and both verified; otherwise Signatures::verify,
// so check_tx verifies for itself. The outcome and the message of check_tx
// are therefore those of one thread whatever was verified ahead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "crypto/alg.h"
#include "exec/check_tx.h"
#include "smt/executor.h"
#include "state/state.h"
#include "types/tx.h"
#include "util/bytes.h"

namespace qvl::exec {

// Transactions whose two signatures were verified before the block, outside
// it (the pool, at admission). verified(s, tx) may answer true only when
// this very transaction (the same bytes, both signatures included) had every
// signature verified under exactly the keys and the genesis that check_tx on
// `s` would use for it; then check_tx on `s` decides the same with its
// verifications left out. Any doubt answers false.
class PreVerified {
 public:
  virtual ~PreVerified() = default;
  virtual bool verified(const State& s, const types::Tx& tx) const = 0;
};

class TxSigCache {
 public:
  explicit TxSigCache(std::span<const types::Tx> txs) : txs_(txs), ahead_(txs.size()) {}

  // Verifies, with the keys `s` gives them, the transactions in
  // [begin, end) not verified yet and accepted by `want`.
  template <typename Want>
  void verify_if(const State& s, size_t begin, size_t end, smt::Executor& ex, Want&& want) {
    std::vector<size_t> idx;
    for (size_t i = begin; i < end && i < txs_.size(); ++i)
      if (!ahead_[i].tried && want(i)) idx.push_back(i);
    verify(s, idx, ex);
  }
  void verify_range(const State& s, size_t begin, size_t end, smt::Executor& ex) {
    verify_if(s, begin, end, ex, [](size_t) { return true; });
  }
  bool tried(size_t i) const { return ahead_[i].tried; }

  // How check_tx should treat transaction i against `s` now: trusted when
  // verified ahead under the keys `s` gives it, or when `pre` vouches for
  // it on `s`; otherwise verify.
  Signatures mode(const State& s, size_t i, const PreVerified* pre = nullptr) const;

 private:
  struct Ahead {
    bool tried = false;
    bool usable = false;  // every signature verified under the keys below
    Alg sender_alg;
    Bytes sender_pubkey;
    bool sponsored = false;
    Alg sponsor_alg;
    Bytes sponsor_pubkey;
  };
  void verify(const State& s, std::span<const size_t> idx, smt::Executor& ex);

  std::span<const types::Tx> txs_;
  std::vector<Ahead> ahead_;
};

}  // namespace qvl::exec
