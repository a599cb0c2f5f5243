// The two WebAssembly builds that the crypto tests hold to the native code:
// the core module (compiled with WebAssembly SIMD) and the crypto operations
// through the crypto library built without it (the portable path). `make
// wasm` builds both; a variable of the environment may name another file.
#pragma once

#include <cstdlib>
#include <filesystem>

namespace qvl::crypto::test_wasm {

struct WasmBuild {
  const char* name;      // for test names: "simd", "portable"
  const char* variable;  // overrides the built-in path
  const char* path;
};

inline constexpr WasmBuild kWasmBuilds[] = {{"simd", "QVL_WASM_MODULE", QVL_WASM_MODULE},
                                            {"portable", "QVL_WASM_PORTABLE_MODULE", QVL_WASM_PORTABLE_MODULE}};

inline std::filesystem::path wasm_module(const WasmBuild& b) {
  const char* env = std::getenv(b.variable);
  return env && *env ? std::filesystem::path(env) : std::filesystem::path(b.path);
}

}  // namespace qvl::crypto::test_wasm
