// Issued assets: the balance operations every movement of asset units goes
// through (transactions, delayed actions carried out or given back at block
// time, inheritance), the daily mint allowance and the metadata rules.
//
// An address with no units of an asset has no entry in its `balances`; the
// state's HolderIndex counts, per address, the assets holding an entry for
// it. While the index is unbuilt its adjustments are skipped (it is built
// from the balances themselves on first use).
//
// Errors carry the fixed refusal messages; an overflow the ledger rules call
// fatal and an asset id that a caller has proved present but is not are
// InternalFaults. Pure functions of the state.
#pragma once

#include <cstdint>
#include <string_view>

#include "crypto/address.h"
#include "state/asset.h"
#include "state/pending.h"
#include "state/state.h"
#include "types/asset.h"
#include "util/result.h"

namespace qvl::exec {

inline constexpr size_t kMaxAssetName = 64;    // bytes
inline constexpr size_t kMaxAssetSymbol = 12;  // bytes (A-Z, 0-9)
inline constexpr uint8_t kMaxAssetDecimals = 18;
inline constexpr size_t kMaxAssetUrl = 256;  // bytes

// The asset, or "no asset {}". The pointer is valid until the state next
// changes.
Result<const Asset*> asset(const State& state, uint64_t id);

// The holder's units of the asset; 0 without an entry or without the asset.
uint64_t asset_balance(const State& state, uint64_t id, const Address& holder);

// Takes units from a holder: "no asset balance" without an entry,
// "insufficient asset balance" when it holds fewer. An entry reaching 0 is
// removed (and the holder's index count drops). The asset must exist.
Status debit_asset(State& state, uint64_t id, const Address& holder, uint64_t amount);

// Adds units to a holder, creating its entry (and counting it in the index)
// when it has none. The asset must exist; a balance overflow is a fault.
void credit_asset(State& state, uint64_t id, const Address& holder, uint64_t amount);

// Creates units for a holder: "asset supply would overflow" when `minted`
// or `supply` would pass the u64 maximum (nothing changes then). The asset
// must exist.
Status mint_units(State& state, uint64_t id, const Address& holder, uint64_t amount);

// Destroys units already taken from their holder: "burn counter overflow",
// "burn exceeds supply" (nothing changes then). The asset must exist.
Status burn_units(State& state, uint64_t id, uint64_t amount);

// What the issuer may still mint at now_ms without delay: the allowance less
// the spend of the rolling day, decaying linearly to 0 over 86,400,000 ms.
uint64_t mint_left(const Asset& a, uint64_t now_ms);

// The metadata rules in order (name, symbol, decimals, url).
Status validate_meta(const types::AssetMeta& meta);
// At most 256 bytes and no control character; empty is allowed.
Status validate_url(std::string_view url);

// The effect of an update that waited for its delay, and of one made by an
// issuer without a vault: renounced powers go off for good (a renounced
// freeze empties the frozen set) and a present allowance replaces the
// current one. Nothing happens when the asset does not exist.
void apply_asset_update(State& state, const pending::UpdateAsset& update);

}  // namespace qvl::exec
