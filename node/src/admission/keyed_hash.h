// Hashing for the process-wide tables that outside input fills (the
// rejected cache, the limiter): every value is mixed with a key drawn once
// per process, so nobody can pick inputs that pile into one bucket.
#pragma once

#include <cstdint>

namespace qvl::admission {

// The process's key, drawn from std::random_device on first use.
uint64_t process_key();

// The splitmix64 finaliser: spreads every input bit over the result.
inline uint64_t mix64(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace qvl::admission
