// The operating system's random source, the one edge of the crypto module
// that reaches outside the process.
//
// Natively it is getrandom(2), which blocks until the kernel's generator is
// seeded and has no weaker fallback. In the WebAssembly build the bytes come
// from the host through an imported JavaScript function: the page's
// crypto.getRandomValues, or Node's crypto.randomFillSync. Thread-safe.
#pragma once

#include <cstdint>
#include <span>

namespace qvl::crypto {

// A source of uniformly random bytes: fills `out` entirely and returns true,
// or returns false (the contents of `out` are then unspecified). Code that
// needs randomness takes one of these, so that tests can pass a fake.
using RandomSource = bool (*)(std::span<uint8_t> out);

// The operating system's source.
bool os_random(std::span<uint8_t> out);

}  // namespace qvl::crypto
