// The window's content-security policy: a map from directive to sources,
// held in alphabetical order, and written as one header value (each
// directive followed by its sources separated by single spaces, directives
// joined by "; ").
//
// `script-src` of every page carries, after its own sources, the global
// hash list (one 'sha256-…' source per served script, computed at build time
// from the bytes as served) and then the page's own inline-script hashes.
//
// No source names an outside origin: the pages use system font stacks and
// load nothing from a third party (docs/decisions.md, "Web wallet").
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qvl::assets {

struct Directive {
  std::string_view name;
  std::vector<std::string_view> sources;
};

// The two sources through which the page-to-app bridge is reached (its IPC
// scheme and its IPC origin), allowed in `connect-src`. The window shell
// owns their form; they are named here so that the policy is in one place.
inline constexpr std::string_view kBridgeScheme = "qvl-ipc:";
inline constexpr std::string_view kBridgeOrigin = "qvl-ipc://localhost";

// The directive map without any hash source.
const std::vector<Directive>& window_directives();
// The global hash list, in the fixed order of the scripts.
std::vector<std::string_view> script_hash_sources();
// The hash sources of a page's inline scripts (empty for every page now),
// or nothing for a key that is no page.
std::vector<std::string_view> page_hash_sources(std::string_view page);
// The header value for a page: the directive map with the global and the
// page's own hash sources added to `script-src`.
std::string window_policy(std::string_view page);

}  // namespace qvl::assets
