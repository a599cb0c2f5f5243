// One wallet-module function from the command line, natively: the
// interoperation test calls it and its WebAssembly twin (wallet_call.mjs)
// alike. Booleans are written "true" or "false", numbers as decimal text.
//
// Usage: wallet_call FUNCTION ARG...
// Prints the result and exits 0, or prints the failure on standard error
// and exits 1.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "exports.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FUNCTION ARG...\n", argv[0]);
    return 2;
  }
  const qvl::wallet::Export* e = qvl::wallet::find_export(argv[1]);
  if (!e) {
    std::fprintf(stderr, "no function %s\n", argv[1]);
    return 2;
  }
  std::vector<qvl::wallet::Arg> args;
  for (int i = 2; i < argc; ++i) {
    const std::string_view a = argv[i];
    const size_t at = static_cast<size_t>(i - 2);
    const char kind = at < e->args.size() ? e->args[at] : 't';
    if (kind == 'b') {
      args.emplace_back(a == "true");
    } else if (kind == 'n') {
      args.emplace_back(std::strtod(argv[i], nullptr));
    } else {
      args.emplace_back(a);
    }
  }
  const qvl::wallet::Outcome o = qvl::wallet::call(*e, args);
  std::fprintf(o.ok ? stdout : stderr, "%s\n", o.text.c_str());
  return o.ok ? 0 : 1;
}
