// The operating system's random source, the one edge of the crypto module
// that reaches outside the process.
//
// Natively it is getrandom(2), which blocks until the kernel's generator is
// seeded and has no weaker fallback. In the WebAssembly build the bytes come
// from the host through an imported JavaScript function: the page's
// crypto.getRandomValues, or Node's crypto.randomFillSync. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace qvl::crypto {

// A source of uniformly random bytes: fills `out` entirely and returns true,
// or returns false (the contents of `out` are then unspecified). The one
// type of randomness for every scheme and caller: code that needs random
// bytes takes one of these (a function or a lambda holding its own state),
// so that tests can pass a fake or a seeded source; each scheme reports a
// failure in its own words.
using RandomSource = std::function<bool(std::span<uint8_t> out)>;

// The operating system's source.
bool os_random(std::span<uint8_t> out);

}  // namespace qvl::crypto
