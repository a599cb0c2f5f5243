// Byte strings and fixed-width digests shared by every module.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qvl {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
// A SHA3-256 (or SHA-256) digest.
inline constexpr size_t kHashSize = 32;
using Hash = std::array<uint8_t, kHashSize>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace qvl
