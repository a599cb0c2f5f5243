// Helpers for the pool and admission tests, on top of the execution tests'
// chain (exec/exec_fixture.h): signed transfers with a chosen nonce, tip and
// sponsor, and direct edits of an account, so that a test can put the
// ledger in the situation it needs without running blocks.
#pragma once

#include <optional>
#include <string>

#include "exec/exec_fixture.h"
#include "types/tx.h"
#include "types/tx_kind.h"

namespace qvl::pooltest {

using exectest::key;
using exectest::who;

inline constexpr uint64_t kNow = exectest::kT0 + 60'000;

// A transfer from key `k` with `nonce`, signed (carrying the public key
// while the chain has none), optionally sponsored by key `sponsor`.
inline types::Tx transfer(const State& s, size_t k, uint64_t nonce, uint64_t amount = 1000, uint64_t tip = 0,
                          std::optional<size_t> sponsor = std::nullopt, size_t to = 0) {
  types::Tx tx = types::Tx::make(s.chain_id, who(k), nonce, types::Transfer{who(to), amount},
                                 s.content.base_fee, Alg::MlDsa44);
  tx.tip = tip;
  if (sponsor) tx.sponsor = who(*sponsor);
  tx = exectest::sign(s, std::move(tx), k);
  if (sponsor) tx = exectest::sponsor(s, std::move(tx), *sponsor);
  return tx;
}

// Sets fields of an account (created when absent).
inline void set_balance(State& s, size_t k, uint64_t balance) {
  types::Account a = s.content.accounts.contains(who(k)) ? s.content.accounts.at(who(k)) : types::Account{};
  a.balance = balance;
  s.content.accounts.set(who(k), a);
}
inline void set_nonce(State& s, size_t k, uint64_t nonce) {
  types::Account a = s.content.accounts.contains(who(k)) ? s.content.accounts.at(who(k)) : types::Account{};
  a.nonce = nonce;
  s.content.accounts.set(who(k), a);
}
// Registers key `key_of` as account k's key on chain.
inline void set_key(State& s, size_t k, size_t key_of) {
  types::Account a = s.content.accounts.contains(who(k)) ? s.content.accounts.at(who(k)) : types::Account{};
  a.key = types::AccountKey{Alg::MlDsa44, key(key_of).public_key};
  s.content.accounts.set(who(k), a);
}

// "ok" or the failure's message, for any result.
template <typename R>
std::string text(const R& r) {
  return r.ok() ? "ok" : r.error().message();
}

// The fee a transaction's payer pays at the state's base fee.
inline uint64_t fee(const State& s, const types::Tx& tx) { return exectest::fee_of(s, tx) + tx.tip; }

}  // namespace qvl::pooltest
