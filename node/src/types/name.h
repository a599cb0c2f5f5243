// Account names: the rule every registered name must pass.
//
// A name is 3 to 20 bytes of a-z and 0-9, does not contain the project word
// "quorvel", and is none of the reserved words (kReservedNames, compared byte
// for byte). The rule does not look at which names are taken.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/result.h"

namespace qvl::types {

inline constexpr std::array<std::string_view, 33> kReservedNames = {
    "admin",    "administrator", "official",  "support",    "help",       "helpdesk", "security",
    "team",     "staff",         "mod",       "moderator",  "foundation", "qvlr",     "tqvlr",
    "wallet",   "faucet",        "validator", "validators", "system",     "root",     "explorer",
    "exchange", "treasury",      "reserve",   "refund",     "refunds",    "airdrop",  "giveaway",
    "verify",   "verified",      "recovery",  "null",       "void"};

// Success, or the message of the first failing test, in this order:
//   "a name has 3 to 20 characters"            (length in bytes)
//   "a name uses only a-z and 0-9"
//   "names containing \"quorvel\" are reserved"
//   "\"{name}\" is reserved"
Status validate_name(std::string_view name);

// The fee for registering a name, in units, by its length: up to 3
// characters 100 coins, exactly 4 ten coins, 5 or more one coin (the
// ledger's surcharge of register_name; the wallet shows it before signing).
inline constexpr uint64_t kShortNameFee = 10'000'000'000;
inline constexpr uint64_t kFourLetterNameFee = 1'000'000'000;
inline constexpr uint64_t kNameFee = 100'000'000;
uint64_t name_fee(size_t length);

}  // namespace qvl::types
