// Amount and number texts of the HTTP answers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/value.h"
#include "util/u128.h"

namespace qvl::rpc {

// amount / 10^decimals, a point, the remainder padded to `decimals` digits;
// the plain integer for 0 decimals. Precondition: decimals ≤ 38.
std::string units(u128 amount, uint8_t decimals);
// Coin text: units with 8 decimals.
std::string coins(u128 amount);
// Members of an object named in `names` that hold a non-negative integer
// become its decimal text; anything else is returned unchanged.
json::Value u64_strings(json::Value value, std::span<const std::string_view> names);
// num × 100 / den in fixed point with two decimals (den > 0).
std::string percent(u128 num, u128 den);
// "qvlr" on the main network's chain id, "tqvlr" elsewhere.
std::string_view address_hrp(std::string_view chain_id);
// An unsigned decimal of at most 64 bits, optionally preceded by one "+".
std::optional<uint64_t> read_height(std::string_view text);

}  // namespace qvl::rpc
