// Named operations over text, shared by the golden-vector tests of the native
// build and of the WebAssembly module under Node.
//
// Each operation takes one input text (hex or JSON, as the operation says)
// and returns its output text or a failure. A vector file lists lines of
// `op<TAB>input<TAB>expected`, where an expected failure is written
// `error:<message>`; both builds run every line through `call`.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "util/result.h"

namespace qvl::ops {

using Op = std::function<Result<std::string>(std::string_view input)>;

// Registers an operation; used from static initialisers in ops_*.cpp.
struct Register {
  Register(std::string name, Op op);
};

Result<std::string> call(std::string_view name, std::string_view input);

// "ok" output or "error:<message>", the form the vector files use.
std::string call_text(std::string_view name, std::string_view input);

const std::map<std::string, Op, std::less<>>& all();

}  // namespace qvl::ops
