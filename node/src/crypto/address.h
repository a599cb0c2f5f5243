// Address: 33 bytes, an algorithm id byte and the SHA3-256 key hash.
//
// Addresses order by their 33 raw bytes compared as unsigned bytes, which is
// the order of every set and map keyed by address.
#pragma once

#include <array>
#include <compare>
#include <cstdint>

namespace qvl {

struct Address {
  static constexpr size_t kSize = 33;
  std::array<uint8_t, kSize> bytes{};

  uint8_t alg_id() const { return bytes[0]; }
  auto operator<=>(const Address&) const = default;
};

}  // namespace qvl
