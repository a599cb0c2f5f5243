// libFuzzer's entry points for the one fuzz program: the target is chosen
// once, before libFuzzer reads its flags, and every input goes to it.
//
// The choice: the program's name when it is `fuzz_<name>` (the links the
// build makes, so that `fuzz_block -runs=0 corpus/` works as a program of
// its own did, and libFuzzer's child processes under -fork, -jobs or
// -merge, started by the same name, run the same target); otherwise the
// environment variable QVL_FUZZ_TARGET. A program name and a variable
// that disagree, or a name no target has, stop the program with the list
// of targets: fuzzing anything but what was asked for would report on the
// wrong code.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "fuzz_target.h"

// The program's own names are kept in a namespace of their own: the
// targets share unity batches with this file.
namespace qvl::fuzz::registry {
namespace {

std::map<std::string_view, TestOneInput>& targets() {
  static std::map<std::string_view, TestOneInput> table;
  return table;
}

TestOneInput chosen = nullptr;

[[noreturn]] void refuse(const std::string& why) {
  std::fprintf(stderr, "qvl_fuzz: %s\nfuzz targets (run as fuzz_<name>, or set QVL_FUZZ_TARGET=<name>):\n",
               why.c_str());
  for (const auto& entry : targets())
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(entry.first.size()), entry.first.data());
  std::exit(2);
}

// The target named by the program's file name (`fuzz_<name>`), or empty.
std::string_view named_by(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  constexpr std::string_view prefix = "fuzz_";
  if (!path.starts_with(prefix)) return {};
  return path.substr(prefix.size());
}

void choose(std::string_view path) {
  const std::string_view by_path = named_by(path);
  const char* variable = std::getenv("QVL_FUZZ_TARGET");
  const std::string_view by_variable = variable ? variable : "";
  if (!by_path.empty() && !by_variable.empty() && by_path != by_variable)
    refuse("the program is named for fuzz target " + std::string(by_path) + " but QVL_FUZZ_TARGET is " +
           std::string(by_variable));
  const std::string_view name = by_path.empty() ? by_variable : by_path;
  if (name.empty()) refuse("no fuzz target chosen");
  const auto it = targets().find(name);
  if (it == targets().end()) refuse("no fuzz target is named " + std::string(name));
  chosen = it->second;
}

}  // namespace
}  // namespace qvl::fuzz::registry

bool qvl::fuzz::register_target(std::string_view name, TestOneInput run) {
  if (!registry::targets().emplace(name, run).second) {
    std::fprintf(stderr, "qvl_fuzz: fuzz target %.*s is registered twice\n", static_cast<int>(name.size()),
                 name.data());
    std::abort();
  }
  return true;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  qvl::fuzz::registry::choose(*argc > 0 ? (*argv)[0] : "");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qvl::fuzz::registry::chosen(data, size);
}
