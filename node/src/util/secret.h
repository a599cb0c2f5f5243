// Secret storage: one wipe, one wiping allocator, one secret byte string.
//
// Every secret of the system (secret keys, seeds, signing scratch, key-file
// text) is held in storage that is zeroed when it is released, so no copy of
// a secret stays behind in freed memory. `secure_wipe` is the only wipe; the
// allocator and `SecretBytes` are built on it.
//
// The text forms of `SecretBytes` (stream, fmt, GoogleTest printer) show only
// its length: "<secret, 2560 bytes>". Thread-compatible, like any value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace qvl {

// Zeroes n bytes at p; the compiler may not drop the stores even though the
// memory is never read again.
void secure_wipe(void* p, size_t n);

// An allocator whose released storage is zeroed first, for containers that
// hold secrets.
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  constexpr WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// Secret bytes: a byte string wiped on release. Views (ByteView) of it are
// taken as of any byte string.
using SecretBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

// Text that holds a secret (a key file), wiped on release like SecretBytes.
using SecretChars = std::vector<char, WipingAllocator<char>>;

std::ostream& operator<<(std::ostream& os, const SecretBytes& s);
// Found by GoogleTest's printer, which prefers it to printing the elements.
void PrintTo(const SecretBytes& s, std::ostream* os);

}  // namespace qvl

template <>
struct fmt::formatter<qvl::SecretBytes> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const qvl::SecretBytes& s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(fmt::format("<secret, {} bytes>", s.size()), ctx);
  }
};
