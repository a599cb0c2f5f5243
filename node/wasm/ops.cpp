#include "ops.h"

#include "util/fault.h"

namespace qvl::ops {
namespace {

std::map<std::string, Op, std::less<>>& registry() {
  static std::map<std::string, Op, std::less<>> r;
  return r;
}

}  // namespace

// Of two operations with one name, the one that ran would be whichever unit
// happened to initialise first: a second registration stops the program at
// start-up instead.
Register::Register(std::string name, Op op) {
  if (!registry().emplace(name, std::move(op)).second)
    fault("vector operation " + name + " registered twice");
}

const std::map<std::string, Op, std::less<>>& all() { return registry(); }

Result<std::string> call(std::string_view name, std::string_view input) {
  auto it = registry().find(name);
  if (it == registry().end()) return fail("unknown operation {}", name);
  return it->second(input);
}

std::string call_text(std::string_view name, std::string_view input) {
  try {
    auto r = call(name, input);
    return r ? *r : "error:" + r.error().message();
  } catch (const InternalFault& f) {
    return std::string("fault:") + f.what();
  }
}

}  // namespace qvl::ops

#ifdef __EMSCRIPTEN__
#include <emscripten/emscripten.h>

// The module's one entry point: returns a pointer to a NUL-terminated text
// that stays valid until the next call.
extern "C" EMSCRIPTEN_KEEPALIVE const char* qvl_call(const char* name, const char* input) {
  static std::string out;
  out = qvl::ops::call_text(name, input);
  return out.c_str();
}
#endif
