// State proofs as the wallet checks them, and their JSON value form.
//
// The checkers trust nothing in a proof: verify_state_proof (smt/proof.h)
// ties the steps to the trusted state root through the 13 sections, and the
// per-kind checkers below add the wallet's rules: the proof must be of the
// asked kind and key, and a present value must decode as its record. Each
// failure is one plain message. Pure and thread-safe.
#pragma once

#include <optional>

#include "crypto/address.h"
#include "json/json.h"
#include "smt/proof.h"
#include "types/account.h"
#include "util/result.h"

namespace qvl {

// The nested roots of a validator (tree 100) and an asset (101, 102) read
// from their leaf bytes, for verify_state_proof.
Result<Hash> nested_root(uint8_t outer, uint8_t nested, ByteView value);

// The account leaf decoded, or nullopt for a proven absence.
Result<std::optional<types::Account>> verify_account_proof(const Hash& state_root, const Address& a,
                                                           const StateProof& proof);
// The validator leaf bytes (checked to decode), or nullopt.
Result<std::optional<Bytes>> verify_validator_proof(const Hash& state_root, const Address& a,
                                                    const StateProof& proof);
// The owner, or nullopt for an unregistered name.
Result<std::optional<Address>> verify_name_proof(const Hash& state_root, std::string_view name,
                                                 const StateProof& proof);
// nullopt: no such asset; else the holder's balance (0 without an entry).
Result<std::optional<uint64_t>> verify_asset_balance_proof(const Hash& state_root, uint64_t asset,
                                                           const Address& holder, const StateProof& proof);

// The JSON value the HTTP API sends; write it with json::write_sorted.
json::Value state_proof_value(const StateProof& p);

}  // namespace qvl
