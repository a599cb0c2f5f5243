// The app context: the fixed description of the program that the window
// shell is given at start-up. Its product name, version and description,
// the application identifier (which also names the app-data folder and the
// sleep inhibitor), the permission table of the eight page commands, and
// the command check that the bridge runs on every page call before the
// dispatcher (commands.h) sees it. The window's content policy and its
// script hash sources are the asset table's (assets/policy.h): every page
// that the scheme handler answers carries them.
//
// The command check accepts a call only when all of these hold:
//   - the command is one of the eight;
//   - a grant for the calling window's label allows it and none denies it
//     (the eight are granted to the window labelled "main" alone);
//   - the call comes from the top frame of that window;
//   - the calling frame's origin is the app's own, quorveler://localhost.
// The last two come from the web engine, not from the page (the shell's
// BridgeCall), so a frame inside an app page, or a loopback or other page
// that the window might show, can call nothing.
//
// Read-only once built: safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/shell/shell.h"
#include "util/result.h"

namespace qvl::desktop {

// The eight commands that the pages may call, in the order of the table.
inline constexpr std::array<std::string_view, 8> kPageCommands = {
    "become_validator", "check_update", "desktop_status", "download_update",
    "faucet",           "open_data_dir", "restart_node",  "set_setting",
};

// The label of the app's one window.
inline constexpr std::string_view kMainWindow = "main";

// A semantic version (semver.org 2.0.0): MAJOR.MINOR.PATCH, each a decimal
// without a leading zero, then an optional "-pre.release" and "+build".
struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre_release;
  std::string build;
  bool operator==(const SemVer&) const = default;
};
Result<SemVer> parse_semver(std::string_view text);

// One command's pair: "allow-set-setting", "deny-set-setting".
struct Permission {
  std::string command;
  std::string allow;
  std::string deny;
};

// Permissions given to the windows whose label is `window`.
struct Grant {
  std::string window;
  std::vector<std::string> permissions;
};

struct AppContext {
  std::string product_name;
  SemVer version;
  std::string description;
  std::string package_name;
  std::string identifier;
  std::vector<Permission> permissions;
  std::vector<Grant> grants;
};

// "allow-" or "deny-" and the command in kebab case.
std::string permission_id(std::string_view prefix, std::string_view command);

// The app's own context; fails only when the version is no semantic version.
Result<AppContext> build_app_context();

// The bridge's refusals, or success when the call may reach the dispatcher.
Status check_command(const AppContext& context, const shell::BridgeCall& call);

}  // namespace qvl::desktop
