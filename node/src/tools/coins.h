// Coin text: an amount of units as whole coins, a point and exactly eight
// digits ("0.00000001", "100000000.00000000"). No grouping, no sign, never
// through floating point.
#pragma once

#include <cstdint>
#include <string>

namespace qvl::tools {

inline constexpr uint64_t kUnitsPerCoin = 100'000'000;

std::string coins(uint64_t units);

}  // namespace qvl::tools
