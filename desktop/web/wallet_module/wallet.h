// The wallet module: the 26 functions that the web wallet's pages call for
// keys, addresses, canonical bytes, signatures and proofs, made of the
// node's own code so that every byte the page signs or hashes is the byte
// the node checks, and every header and proof is checked without trusting
// the node that served it.
//
// The same functions are compiled natively (tests) and to WebAssembly, where
// the binding script wallet_wasm.js exposes them under these names
// (exports.h lists them with their argument kinds). Across the boundary:
//   - arguments are text, but for include_pubkey (a boolean) and the two
//     times of light_verify (page numbers, truncated and saturated to u64);
//   - a 64-bit integer argument (nonce, amount, fee, tip, asset id) is
//     decimal text ("+" allowed, at most 2^64 - 1), so values above 2^53
//     survive the page;
//   - a hash argument is hex text of 32 bytes, white space trimmed, either
//     case;
//   - a JSON argument is read into its record (keys in any order, unknown
//     keys ignored), a failure ending " at line {} column {}";
//   - results are text (JSON compact, members in declaration order, every
//     integer written exactly), but for is_valid_address (a boolean) and
//     tx_size (u32);
//   - a failure is one message, thrown to the page as an error.
// Nothing is kept between calls. Keys and signatures draw on the host's
// random source (crypto/random.h: crypto.getRandomValues in a page).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace qvl::wallet {

// Keys.
Result<std::string> account_key_hash(std::string_view account_key_json);
Result<std::string> account_key_of(std::string_view key_json);
Result<std::string> address(std::string_view key_json);
Result<std::string> check_key(std::string_view key_json);
Result<std::string> keygen(std::string_view alg);

// Addresses and names.
std::string address_hrp(std::string_view chain_id);
Result<std::string> display_address(std::string_view hex_addr, std::string_view chain_id);
bool is_valid_address(std::string_view addr);
Result<std::string> parse_address(std::string_view text, std::string_view chain_id);
Result<std::string> name_fee(std::string_view name);

// Transactions.
Result<std::string> sign_transfer(std::string_view key_json, std::string_view chain_id,
                                  std::string_view genesis_hash, std::string_view nonce, std::string_view to,
                                  std::string_view amount_units, std::string_view max_fee_per_byte,
                                  bool include_pubkey);
Result<std::string> sign_action(std::string_view key_json, std::string_view chain_id,
                                std::string_view genesis_hash, std::string_view from, std::string_view nonce,
                                std::string_view kind_json, std::string_view max_fee_per_byte,
                                bool include_pubkey);
Result<std::string> sign_action_tip(std::string_view key_json, std::string_view chain_id,
                                    std::string_view genesis_hash, std::string_view from,
                                    std::string_view nonce, std::string_view kind_json,
                                    std::string_view max_fee_per_byte, std::string_view tip,
                                    bool include_pubkey);
Result<std::string> tx_id(std::string_view tx_json, std::string_view genesis_hash);
Result<uint32_t> tx_size(std::string_view tx_json);

// Swap offers and Keccak-256.
Result<std::string> sign_offer(std::string_view key_json, std::string_view canonical_json);
Result<std::string> verify_offer(std::string_view canonical_json, std::string_view alg,
                                 std::string_view pubkey_hex, std::string_view sig_hex);
Result<std::string> keccak256_hex(std::string_view data_hex);

// The light client and its proofs.
Result<std::string> header_hash(std::string_view header_json);
Result<std::string> light_init(std::string_view header_json, std::string_view expected_hash,
                               std::string_view next_validators_json);
Result<std::string> light_verify(std::string_view trusted_json, std::string_view header_json,
                                 std::string_view commit_json, std::string_view validators_json,
                                 std::string_view next_validators_json, double now_ms,
                                 double trusting_period_ms);
Result<std::string> verify_account_proof(std::string_view trusted_json, std::string_view header_json,
                                         std::string_view address, std::string_view proof_json);
Result<std::string> verify_validator_proof(std::string_view trusted_json, std::string_view header_json,
                                           std::string_view address, std::string_view proof_json);
Result<std::string> verify_name_proof(std::string_view trusted_json, std::string_view header_json,
                                      std::string_view name, std::string_view proof_json);
Result<std::string> verify_asset_balance_proof(std::string_view trusted_json, std::string_view header_json,
                                               std::string_view asset, std::string_view holder,
                                               std::string_view proof_json);
// id: decimal text; proof_json: GET /proof/htlc/{id}. The open contract's
// JSON (light::HtlcState), or "null" when it is proven not open: the swaps
// page reveals a secret only for a lock proven this way.
Result<std::string> verify_htlc_proof(std::string_view trusted_json, std::string_view header_json,
                                      std::string_view id, std::string_view proof_json);

// A page's time (milliseconds) as a u64: truncated; NaN and anything below
// 1 give 0, anything from 2^64 on the largest value.
uint64_t time_ms(double page_ms);

}  // namespace qvl::wallet
