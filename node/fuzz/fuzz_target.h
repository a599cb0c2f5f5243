// The fuzz targets are one program, `qvl_fuzz` (fuzz_main.cpp): each
// <name>_fuzz.cpp defines its target at global scope with
//
//   QVL_FUZZ_TARGET(name) {
//     ... data, size: libFuzzer's input ...
//     return 0;
//   }
//
// which declares the target's entry in the namespace
// qvl::fuzz::<name>_target and registers it under `name` before main runs.
// The target's own helpers go in that same namespace (in an anonymous one
// inside it), where the entry's body finds them: the harnesses compile in
// unity batches, so the file-local names of different targets must not
// meet. The program runs the target that its name chooses (`fuzz_<name>`,
// a link the build makes for each target) or else the environment variable
// QVL_FUZZ_TARGET; libFuzzer's flags and corpus arguments are its own, as
// for a program of one target. docs/fuzzing.md says more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qvl::fuzz {

using TestOneInput = int (*)(const uint8_t* data, size_t size);

// Adds a target to the program's table; a name registered twice ends the
// program at start-up with a message. Returns true, for the initializer.
bool register_target(std::string_view name, TestOneInput run);

}  // namespace qvl::fuzz

#define QVL_FUZZ_TARGET(name)                                                                \
  namespace qvl::fuzz::name##_target {                                                       \
    int test_one_input(const uint8_t* data, size_t size);                                    \
    [[maybe_unused]] static const bool registered = register_target(#name, &test_one_input); \
  }                                                                                          \
  int qvl::fuzz::name##_target::test_one_input(const uint8_t* data, size_t size)
