/*
 * Describes the program to the shell and decides which page calls may pass. build_app_context
 * parses the version and fills a table with an allow and a deny id for each page command, then
 * grants the allow ids to the main window. check_command looks a call up in that table, so both
 * sides must form ids through permission_id.
 */
#include "desktop/src/main/app_context.h"

#include <algorithm>

#include "desktop/src/main/platform.h"

namespace qvl::desktop {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<uint64_t> numeric(std::string_view s) {
  // Nineteen digits are at most 9,999,999,999,999,999,999, below the uint64_t limit of
  // 18,446,744,073,709,551,615, so the sum cannot overflow. "0" passes, "01" does not.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) n = n * 10 + static_cast<uint64_t>(c - '0');
  return n;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; numeric ones of a
// pre-release without leading zeros.
bool identifiers(std::string_view s, bool pre_release) {
  if (s.empty()) return false;
  while (true) {
    const size_t dot = s.find('.');
    const std::string_view id = s.substr(0, dot);
    // Also catches a trailing dot: "rc." leaves an empty rest, whose identifier is empty on the
    // next turn.
    if (id.empty()) return false;
    for (char c : id) {
      const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    if (pre_release && is_digits(id) && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  const auto bad = [&] { return fail("\"{}\" is not a semantic version (MAJOR.MINOR.PATCH)", text); };
  std::string_view rest = text;
  SemVer v;
  // The build part is cut off first because it may contain a dash: in "1.2.3+a-b" the dash must
  // not start a pre-release.
  if (const size_t plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    if (!identifiers(v.build, false)) return bad();
    rest = rest.substr(0, plus);
  }
  // Only the first dash separates; "1.0.0-a-b" gives the pre-release "a-b".
  if (const size_t dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(rest.substr(dash + 1));
    if (!identifiers(v.pre_release, true)) return bad();
    rest = rest.substr(0, dash);
  }
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const size_t dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return bad();
    const auto n = numeric(rest.substr(0, dot));
    if (!n) return bad();
    *parts[i] = *n;
    rest = i < 2 ? rest.substr(dot + 1) : std::string_view();
  }
  return v;
}

std::string permission_id(std::string_view prefix, std::string_view command) {
  std::string id = std::string(prefix) + "-" + std::string(command);
  std::replace(id.begin(), id.end(), '_', '-');
  return id;
}

Result<AppContext> build_app_context() {
  AppContext c;
  c.product_name = "Quorveler";
  QVL_ASSIGN(c.version, parse_semver(kAppVersion));
  c.description = "Quorveler Desktop: wallet and full node in one app";
  c.package_name = "quorveler-desktop";
  c.identifier = std::string(kAppIdentifier);
  Grant main{std::string(kMainWindow), {}};
  for (std::string_view command : kPageCommands) {
    c.permissions.push_back({std::string(command), permission_id("allow", command), permission_id("deny", command)});
    // Only allow ids are granted; the deny ids stand in the table, and one added to a grant would
    // block its command.
    main.permissions.push_back(permission_id("allow", command));
  }
  c.grants.push_back(std::move(main));
  return c;
}

Status check_command(const AppContext& context, const shell::BridgeCall& call) {
  const auto permission = std::find_if(context.permissions.begin(), context.permissions.end(),
                                       [&](const Permission& p) { return p.command == call.command; });
  if (permission == context.permissions.end()) return fail("command {} not found", call.command);
  bool allowed = false;
  bool denied = false;
  for (const Grant& g : context.grants) {
    // Several grants for one window add up, and a window without a grant leaves `allowed` false.
    if (g.window != call.window) continue;
    for (const std::string& id : g.permissions) {
      allowed = allowed || id == permission->allow;
      denied = denied || id == permission->deny;
    }
  }
  // A deny wins over an allow, whatever the order of the grants.
  if (!allowed || denied) return fail("{} not allowed in the window {}", call.command, call.window);
  if (!call.top_frame) return fail("{} not allowed from a frame inside the page", call.command);
  if (call.origin != shell::kAppOrigin) return fail("{} not allowed from {}", call.command, call.origin);
  return {};
}

}  // namespace qvl::desktop
