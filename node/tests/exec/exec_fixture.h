// A small chain for execution tests: real ML-DSA-44 keys (made once per
// test binary), a genesis with funded accounts and two validators, and
// helpers that build, sign, check and execute transactions while asserting
// the two promises of every step: a refusal changes nothing (same root,
// same document) and a success keeps the supply invariant.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/keypair.h"
#include "exec/check_tx.h"
#include "exec/execute_tx.h"
#include "genesis/genesis.h"
#include "json/json.h"
#include "state/state.h"
#include "types/tx.h"
#include "util/fault.h"

namespace qvl::exectest {

inline constexpr uint64_t kT0 = 1'750'000'000'000ULL;       // genesis time
inline constexpr uint64_t kDay = 86'400'000;                // one day in milliseconds
inline constexpr uint64_t kFunds = 1'000'000'000'000ULL;    // 10,000 coins per funded account
inline constexpr uint64_t kStake = 10'000'000'000ULL;       // 100 coins per genesis validator
inline constexpr uint64_t kUnbondingMs = 1'209'600'000ULL;  // 14 days
inline constexpr size_t kKeys = 12;
// Keys 0..9 are funded accounts, 8 and 9 also genesis validators, 10 and 11
// unknown to the chain.
inline constexpr size_t kVal0 = 8, kVal1 = 9, kFresh0 = 10, kFresh1 = 11;

inline const std::vector<KeyPair>& keys() {
  static const std::vector<KeyPair> all = [] {
    std::vector<KeyPair> v;
    for (size_t i = 0; i < kKeys; ++i) v.push_back(*KeyPair::generate(Alg::MlDsa44));
    return v;
  }();
  return all;
}
inline const KeyPair& key(size_t i) { return keys().at(i); }
// Key i's address, derived (hashed) once per test binary as the keys are.
inline const Address& who(size_t i) {
  static const std::vector<Address> all = [] {
    std::vector<Address> v;
    for (const KeyPair& k : keys()) v.push_back(k.address());
    return v;
  }();
  return all.at(i);
}

inline ChainParams params() {
  ChainParams p;
  p.block_time_ms = 1000;
  p.epoch_ms = 3'600'000;
  p.unbonding_ms = kUnbondingMs;
  p.heartbeat_ms = 5000;
  p.r_min = 1'000'000;
  p.downtime_window = 100;
  return p;
}

inline Genesis genesis(std::vector<GenesisVesting> vesting = {}) {
  Genesis g;
  g.chain_id = "qvl-exec-test";
  g.genesis_time_ms = kT0;
  g.params = params();
  for (size_t v : {kVal0, kVal1})
    g.validators.push_back(
        GenesisValidator{"v" + std::to_string(v), Alg::MlDsa44, key(v).public_key, kStake});
  for (size_t i = 0; i < 10; ++i) g.accounts.push_back(GenesisAccount{who(i), kFunds, ""});
  g.vesting = std::move(vesting);
  return g;
}

inline State first_state(std::vector<GenesisVesting> vesting = {}) {
  auto s = State::from_genesis(genesis(std::move(vesting)));
  if (!s.ok()) fault("test genesis: " + s.error().message());
  return std::move(*s);
}

// An unsigned transaction from key `k` with the state's next nonce and the
// base fee as its rate.
inline types::Tx draft(const State& s, size_t k, types::TxKind kind) {
  const types::Account* a = s.content.accounts.find(who(k));
  return types::Tx::make(s.chain_id, who(k), a ? a->nonce : 0, std::move(kind), s.content.base_fee,
                         Alg::MlDsa44);
}

// Signs as key `k`, attaching the public key when the chain has none yet.
inline types::Tx sign(const State& s, types::Tx tx, size_t k) {
  const types::Account* a = s.content.accounts.find(tx.from);
  const bool attach = a == nullptr || !a->key;
  return *types::Tx::sign(std::move(tx), key(k), s.genesis_hash, attach);
}

inline types::Tx sponsor(const State& s, types::Tx tx, size_t k) {
  return *types::Tx::sponsor_sign(std::move(tx), key(k), s.genesis_hash);
}

inline types::Tx signed_tx(const State& s, size_t k, types::TxKind kind) {
  return sign(s, draft(s, k, std::move(kind)), k);
}

// The fee execution charges (surcharge + base fee x size).
inline uint64_t fee_of(const State& s, const types::Tx& tx) {
  return exec::surcharge(s, tx) + s.content.base_fee * tx.size();
}

inline std::string document(const State& s) { return json::to_text(s); }

// check_tx, then execute_tx when it passes. A refusal must leave the state
// as it was; check_tx must never change it; a success must keep the supply
// invariant.
inline Status step(State& s, const types::Tx& tx, uint64_t now, const Address& proposer = who(kVal0)) {
  const Hash root = s.root();
  const std::string doc = document(s);
  Status r = exec::check_tx(s, tx, now);
  EXPECT_EQ(s.root(), root) << "check_tx changed the state";
  if (!r.ok()) {
    EXPECT_EQ(document(s), doc) << "a refusal changed the state";
    return r;
  }
  EXPECT_EQ(document(s), doc) << "check_tx changed the state";
  Status e = exec::execute_tx(s, tx, proposer, now);
  EXPECT_TRUE(e.ok()) << "execution after a passed check failed: " << (e.ok() ? "" : e.error().message());
  Status inv = s.check_invariant();
  EXPECT_TRUE(inv.ok()) << inv.error().message();
  return e;
}

// Signs and steps in one.
inline Status run(State& s, size_t k, types::TxKind kind, uint64_t now) {
  return step(s, signed_tx(s, k, std::move(kind)), now);
}

inline std::string message(const Status& st) { return st.ok() ? "ok" : st.error().message(); }

}  // namespace qvl::exectest
