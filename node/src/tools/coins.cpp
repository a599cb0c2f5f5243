/*
 * Splits units by quotient and zero-padded remainder: 150000005 gives "1.50000005".
 */
#include "tools/coins.h"

#include <fmt/format.h>

namespace qvl::tools {

std::string coins(uint64_t units) {
  return fmt::format("{}.{:08}", units / kUnitsPerCoin, units % kUnitsPerCoin);
}

}  // namespace qvl::tools
