// A main-network genesis fixture: rules, approved operators, an airdrop
// list and a foundation key as values, written to files with the list's
// hashes made from the files' bytes. Four operators; alpha has two
// recipients, delta's has no key, two recipients have no operator.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tools/airdrop_files.h"
#include "tools/coins.h"
#include "tools/files.h"
#include "tools/genesis_mainnet.h"
#include "util/hex.h"

namespace qvl::testkit {

using tools::AirdropList;
using tools::AirdropRules;
using tools::ApprovedOperators;
using tools::coins;
using tools::Recipient;
using tools::sha3_hex;
using tools::template_rules;
using tools::ValidatorKey;
using tools::write_json;
using tools::write_plain;

// A published SLH-DSA key: 32 bytes of `fill`; the address follows from it.
inline Bytes slh_key(uint8_t fill) { return Bytes(32, fill); }
inline Address slh_address(uint8_t fill) {
  return Address::from_pubkey(Alg(Alg::SlhDsaSha2_128s).id(), slh_key(fill));
}

inline constexpr uint64_t kCoin = 100'000'000;

inline Recipient recipient(uint8_t fill, uint64_t amount, bool with_key) {
  Recipient r;
  r.address = slh_address(fill);
  r.amount = amount;
  r.amount_coins = coins(amount);
  r.points = amount / kCoin;
  if (with_key) r.validator_key = ValidatorKey{Alg::SlhDsaSha2_128s, hex::encode(slh_key(fill))};
  r.reasons = {"fixture"};
  return r;
}

// Everything genesis_mainnet reads, as values; write() puts them into files
// with the list's hashes made from the files' bytes as written.
struct MainnetFixture {
  AirdropRules rules = template_rules();
  ApprovedOperators operators;
  std::vector<Recipient> recipients;
  std::string foundation = Address::from_pubkey(1, Bytes(1312, 0xF0)).to_hex();
  std::string foundation_key =
      R"({"alg":"slh-dsa-sha2-128s","pubkey":")" + hex::encode(slh_key(0xFF)) + "\"}";
  uint64_t max_validators = 50;
  std::string chain_id = "quorveler-1";
  std::optional<uint64_t> claimed_total;                   // total_allocated when it should lie
  std::function<void(std::string&, std::string&)> tamper;  // rules and operators bytes after hashing

  MainnetFixture() {
    operators.operators = {{"alpha", {slh_address(1), slh_address(2)}},
                           {"beta", {slh_address(3)}},
                           {"gamma", {slh_address(4)}},
                           {"delta", {slh_address(5)}}};
    recipients = {
        recipient(5, 12'000 * kCoin, false),  // delta: too small for... has no key: an account
        recipient(1, 60'000 * kCoin, true),   // alpha's validator
        recipient(2, 30'000 * kCoin, true),   // alpha's second: account and vesting, key unexamined
        recipient(3, 60'000 * kCoin, true),   // beta's validator
        recipient(4, 48'000 * kCoin, true),   // gamma's validator
        recipient(6, 11, false),              // no operator: vesting only
        recipient(7, 12, false),              // an account of one unit
    };
  }

  struct Paths {
    std::string airdrop, rules, operators, key, out;
  };

  Paths write(const testkit::TempDir& dir) const {
    Paths p{dir.path("airdrop.json"), dir.path("rules.json"), dir.path("ops.json"), dir.path("fkey.json"),
            dir.path("genesis-mainnet.json")};
    std::string rules_bytes = json::to_pretty(rules);
    std::string operators_bytes = json::to_pretty(operators);
    AirdropList list;
    list.rules_sha3 = sha3_hex(rules_bytes);
    list.operators_sha3 = sha3_hex(operators_bytes);
    list.testnet_chain_id = "quorveler-testnet-1";
    list.testnet_height = 1000;
    list.testnet_block_hash = std::string(64, 'a');
    for (const Recipient& r : recipients) list.total_allocated += r.amount;
    if (claimed_total) list.total_allocated = *claimed_total;
    list.recipients = recipients;
    if (tamper) tamper(rules_bytes, operators_bytes);
    EXPECT_TRUE(write_json(p.airdrop, list).ok());
    EXPECT_TRUE(write_plain(p.rules, rules_bytes).ok());
    EXPECT_TRUE(write_plain(p.operators, operators_bytes).ok());
    EXPECT_TRUE(write_plain(p.key, foundation_key).ok());
    return p;
  }

  Status run(const Paths& p, std::ostream& print) const {
    return tools::genesis_mainnet(chain_id, p.airdrop, p.rules, p.operators, foundation, p.key,
                                  max_validators, 1'800'000'000'000, p.out, print);
  }
};

}  // namespace qvl::testkit
