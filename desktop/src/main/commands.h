// The page commands: the dispatcher of the eight commands that the app's
// pages call through the bridge, once the command check (app_context.h) has
// let a call through.
//
//   desktop_status    the DesktopStatus record
//   set_setting       {key, value}: "keep_running_bg", "prevent_sleep" or
//                     "autostart" to a boolean; null, or "unknown setting",
//                     or the start-at-login facility's failure text
//   restart_node      null at once; the supervisor restarts on a thread
//   open_data_dir     null; the folder opened with the system's opener
//   check_update      the update check's answer   } through CommandBackends,
//   download_update   {name}: the saved file's    } which validator
//                     path, or a failure text     } onboarding and the
//   become_validator  null once onboarding has    } update check provide
//                     started, or a failure text  }
//   faucet            {address}: the test-network }
//                     faucet's answer, or its     }
//                     failure text                }
//
// `faucet` is the wallet page's "Get test coins" inside the app: the app's
// own node holds no faucet key, so the app asks the faucet its network
// profile names, as onboarding does (the page may reach only loopback).
//
// A missing or mistyped argument is refused before the command runs (the
// bridge's own words: "set_setting needs `value` as a boolean"); members
// that a command does not read are ignored.
//
// Threads: every command runs on the main thread and answers before it
// returns, except `become_validator`, whose backend keeps the reply and
// answers it later from any thread (it waits for the user's answer to a
// dialog, which shows on the main thread meanwhile), and `faucet`, whose
// request runs on a thread of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "desktop/src/main/core.h"
#include "desktop/src/main/platform.h"
#include "desktop/src/shell/shell.h"
#include "util/result.h"

namespace qvl::desktop {

// What a command works on. `core` is there from the set-up step on, for
// every call a page can make.
struct CommandEnv {
  std::shared_ptr<Core> core;
  shell::Shell& shell;
  Platform& platform;
  // Sets the menu's check marks from the settings and the login item.
  std::function<void()> refresh_menu;
};

inline constexpr std::string_view kUpdatesNotConfigured =
    "updates are not configured in this build yet (no release signers)";
inline constexpr std::string_view kOnboardingUnavailable = "validator onboarding is not available in this build";
inline constexpr std::string_view kFaucetUnavailable = "the test-network faucet is not available in this build";

// The commands whose work lives in the onboarding and update modules. Each
// empty member answers as unavailable_backends() does.
struct CommandBackends {
  // The update check's answer as JSON text; never fails.
  std::function<std::string(const CommandEnv&)> check_update;
  // The saved file's path, or the failure text.
  std::function<Result<std::string>(const CommandEnv&, const std::string& name)> download_update;
  // Answers `reply` once onboarding has started (null) or has been refused;
  // may keep it and answer from another thread.
  std::function<void(const CommandEnv&, shell::BridgeReply reply)> become_validator;
  // Answers `reply` with the faucet's answer for `address` (letters a-z and
  // digits only), from any thread.
  std::function<void(const CommandEnv&, const std::string& address, shell::BridgeReply reply)> faucet;
};

// Why "Keep running in background" is off when the desktop shows no
// menu-bar icon (the shell's tray_unavailable() in it); none while it
// shows one. Closing the window then quits the app, since a hidden window
// could not be brought back.
std::optional<std::string> background_unavailable(shell::Shell& shell);

// check_update: {"status": "unavailable", "current": "0.1.0", "reason":
// kUpdatesNotConfigured}; download_update: kUpdatesNotConfigured;
// become_validator: kOnboardingUnavailable; faucet: kFaucetUnavailable.
CommandBackends unavailable_backends();

// Runs one checked call and answers it.
void run_command(const CommandEnv& env, const CommandBackends& backends, const shell::BridgeCall& call,
                 shell::BridgeReply reply);

}  // namespace qvl::desktop
