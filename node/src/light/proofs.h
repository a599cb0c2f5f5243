// The light client's state proofs: a value of the ledger state proven
// against the state root of a header the client accepted.
//
// verify_state_proof ties the steps of a proof to the root (smt/proof.h),
// reading a nested tree's root from its owner's leaf with the leaf decoders
// (leaves.h); the per-kind verifiers add that the proof is of the asked kind
// and key and decode a present value. Each failure is one plain message; a
// proven absence is a value of its own (nullopt), not a failure. Pure and
// thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "crypto/address.h"
#include "light/leaves.h"
#include "smt/proof.h"
#include "types/account.h"
#include "util/bytes.h"
#include "util/result.h"

namespace qvl::light {

// The root of tree `nested` inside the leaf `value` of tree `outer`: 100 in
// a validator, 101 and 102 in an asset; any other pair "tree {} is not
// inside tree {}".
Result<Hash> nested_root(uint8_t outer, uint8_t nested, ByteView value);

// Each step's value (nullopt for a proven absence), in step order.
Result<std::vector<std::optional<Bytes>>> verify_state_proof(const Hash& state_root, const StateProof& proof);

// The value of a one-step proof of `key` in tree `tag`: "wrong kind of
// proof", "the proof is for another key", then verify_state_proof's refusals.
Result<std::optional<Bytes>> one_step(const Hash& state_root, const StateProof& proof, uint8_t tag,
                                      ByteView key);

// The account, or nullopt when it is proven absent.
Result<std::optional<types::Account>> verify_account_proof(const Hash& state_root, const Address& a,
                                                           const StateProof& proof);
// The validator, or nullopt.
Result<std::optional<ValidatorState>> verify_validator_proof(const Hash& state_root, const Address& a,
                                                             const StateProof& proof);
// The owner, or nullopt for a name proven free ("a name's value is an
// address" for a value of another length).
Result<std::optional<Address>> verify_name_proof(const Hash& state_root, std::string_view name,
                                                 const StateProof& proof);
// nullopt: the asset is proven not to exist; else the holder's balance, 0
// when the holder is proven to hold none. Refusals: "the proof is for
// another asset", "the proof is for another holder", "a balance is 8 bytes".
Result<std::optional<uint64_t>> verify_asset_balance_proof(const Hash& state_root, uint64_t asset,
                                                           const Address& holder, const StateProof& proof);
// The open contract `id`, or nullopt when it is proven not open (absent from
// tree 11: never locked, or claimed or refunded since).
Result<std::optional<HtlcState>> verify_htlc_proof(const Hash& state_root, uint64_t id,
                                                   const StateProof& proof);

}  // namespace qvl::light
