// The unsigned 128-bit integer of the ledger (balances, supplies, products).
//
// Decimal text is read and written by our own code: no locale, no floating
// point, exact over the whole range.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvl {

using u128 = unsigned __int128;

inline constexpr u128 kU128Max = ~u128{0};

// Decimal digits only (at least one; leading zeros allowed); nullopt for any
// other character, an empty text or a value above 2^128 - 1.
std::optional<u128> parse_u128(std::string_view text);
// The same for u64.
std::optional<uint64_t> parse_u64(std::string_view text);

// Plain decimal, no separators.
std::string to_string_u128(u128 v);

}  // namespace qvl
