// The main network's genesis, built from a finished airdrop list.
//
// tools::genesis_mainnet checks the list against the published rules and
// approved-operators files it was made from (their SHA3-256 must match the
// list's), splits every recipient's airdrop into an unlocked twelfth and a
// remainder vesting over eleven months, chooses at most one genesis
// validator per approved operator among its largest recipients with a
// validator key, adds the foundation's validator and its 48-month vesting,
// bounds the validator count and the concentration of stake, writes the
// genesis with the main-network parameters and prints a summary.
//
// All inputs are read and every check made before the one write; the supply
// equation (stakes + balances + vesting = airdrop + foundation allocation)
// is checked on every genesis before it is written. Only two conditions
// merely print a warning: a list whose `total_allocated` differs from its
// recipients' sum, and a chain id other than "quorveler-1".
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>

#include "crypto/alg.h"
#include "genesis/genesis.h"
#include "util/bytes.h"
#include "util/result.h"

namespace qvl::tools {

inline constexpr uint64_t kMaxGenesisValidators = 50;
inline constexpr uint64_t kMainnetRMin = 100'000'000'000;                  // 1,000 coins
inline constexpr uint64_t kAirdropShareLimit = 1'500'000'000'000'000;      // 15% of the cap
inline constexpr uint64_t kGenesisValidatorThreshold = 1'200'000'000'000;  // 12,000 coins
inline constexpr uint64_t kFoundationAllocation = 500'000'000'000'000;     // 5,000,000 coins
inline constexpr uint64_t kAirdropVestingMs = 28'927'800'000;              // 11 × 30.4375 days
inline constexpr uint64_t kFoundationVestingMs = 126'230'400'000;          // 1,461 days

// The chain parameters of the main network.
ChainParams mainnet_params();

// A published validator key: a JSON object with `alg` and the public key's
// hex under `pubkey` or, failing that, `public_key` (so a full key file
// reads too; its other members are ignored). "{path} has no pubkey",
// the hex decoder's message, "the foundation validator key has the wrong
// length".
Result<std::pair<Alg, Bytes>> read_public_key(const std::string& path);

Status genesis_mainnet(const std::string& chain_id, const std::string& airdrop, const std::string& rules,
                       const std::string& operators, const std::string& foundation,
                       const std::string& foundation_validator_key, uint64_t max_validators,
                       uint64_t genesis_time_ms, const std::string& out, std::ostream& print);

}  // namespace qvl::tools
