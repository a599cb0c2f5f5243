// The one-byte tags of the ledger's trees, hashed into every key path. The
// nine top-level trees are sections 4 to 12 of the state root in tag order;
// the nested ones are committed through their owner's leaf bytes.
#pragma once

#include <cstdint>

namespace qvl::tree {

inline constexpr uint8_t kAccounts = 4;
inline constexpr uint8_t kValidators = 5;
inline constexpr uint8_t kUnbonding = 6;
inline constexpr uint8_t kPending = 7;
inline constexpr uint8_t kRecoveries = 8;
inline constexpr uint8_t kRecoveryCooldowns = 9;
inline constexpr uint8_t kAssets = 10;
inline constexpr uint8_t kHtlcs = 11;
inline constexpr uint8_t kNames = 12;
inline constexpr uint8_t kDelegations = 100;  // inside a validator
inline constexpr uint8_t kBalances = 101;     // inside an asset
inline constexpr uint8_t kFrozen = 102;       // inside an asset

}  // namespace qvl::tree
