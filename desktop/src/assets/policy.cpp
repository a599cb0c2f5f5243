/*
 * Writes the content-security policy of a page as one string. window_policy walks a fixed
 * directive list and, on reaching script-src, appends hashes from the build-time table: first the
 * global ones, then those found for the page by binary search. The sources are views of literals
 * or static table data, so they stay valid after the vectors holding them are gone.
 */
#include "assets/policy.h"

#include <algorithm>

#include "assets/table.h"

namespace qvl::assets {

const std::vector<Directive>& window_directives() {
  // 'wasm-unsafe-eval' lets the pages compile WebAssembly without also allowing JavaScript's eval.
  static const std::vector<Directive> kDirectives = {
      {"base-uri", {"'none'"}},
      {"connect-src", {"'self'", kBridgeScheme, kBridgeOrigin, "http://127.0.0.1:*", "http://localhost:*"}},
      {"default-src", {"'self'"}},
      {"font-src", {"'self'", "data:"}},
      {"form-action", {"'none'"}},
      {"frame-ancestors", {"'none'"}},
      {"frame-src", {"'none'"}},
      {"img-src", {"'self'", "data:", "blob:"}},
      {"object-src", {"'none'"}},
      {"script-src", {"'self'", "'wasm-unsafe-eval'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"worker-src", {"'self'"}},
  };
  return kDirectives;
}

std::vector<std::string_view> script_hash_sources() {
  return {table::kScriptHashes, table::kScriptHashes + table::kScriptHashCount};
}

std::vector<std::string_view> page_hash_sources(std::string_view page) {
  const table::PageHashes* first = table::kPageHashes;
  const table::PageHashes* last = table::kPageHashes + table::kPageCount;
  const table::PageHashes* p = std::lower_bound(
      first, last, page, [](const table::PageHashes& x, std::string_view k) { return x.page < k; });
  if (p == last || p->page != page) return {};
  std::vector<std::string_view> out;
  std::string_view rest = p->sources;
  // For "a b" the first pass takes "a" and leaves "b"; the second finds no space, takes the
  // remainder and empties it, which ends the loop.
  while (!rest.empty()) {
    const size_t sp = rest.find(' ');
    out.push_back(rest.substr(0, sp));
    rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
  }
  return out;
}

std::string window_policy(std::string_view page) {
  std::string out;
  for (const Directive& d : window_directives()) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (std::string_view s : d.sources) (out += ' ') += s;
    // A page key without an entry adds no hashes of its own, but still gets the global ones.
    if (d.name == "script-src") {
      for (std::string_view s : script_hash_sources()) (out += ' ') += s;
      for (std::string_view s : page_hash_sources(page)) (out += ' ') += s;
    }
  }
  return out;
}

}  // namespace qvl::assets
