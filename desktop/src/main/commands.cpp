/*
 * Answers a page's call by matching its command name and running the work behind it. run_command
 * refuses while there is no Core, does status, settings, restart and folder calls through env, and
 * hands update, onboarding and faucet calls to a CommandBackends member, or to the one from
 * unavailable_backends when that member is empty. A reply resolves with JSON text and is rejected
 * with plain text.
 */
#include "desktop/src/main/commands.h"

#include <algorithm>

#include <fmt/format.h>

#include "json/json.h"

namespace qvl::desktop {
namespace {

using shell::BridgeReply;

// The arguments object; anything else counts as an empty one.
json::Value arguments(const std::string& text) {
  // Text that does not parse needs no error path of its own: the lookup of a required member in
  // the empty object fails, and the command refuses with its own message.
  auto v = json::parse(text);
  if (!v.ok() || !v->is_object()) return json::Value::object();
  return std::move(*v);
}

std::string json_string(std::string_view s) { return json::write(json::Value(s)); }

// An address as the wallet shows it (bech32m) or as 66 hex: it goes into a
// URL path unescaped, so nothing but a-z and 0-9.
bool plain_address(std::string_view s) {
  // "qv1abc" passes; "", "QV1", "a/b" and "a?b" do not, so the text can neither end its path
  // segment nor start a query. The length cap of 128 leaves room for the 66 hex digits.
  return !s.empty() && s.size() <= 128 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

// Answers reply on every path. Both members are checked before anything changes, so a refused call
// leaves the settings, the login item and the menu as they were.
void set_setting(const CommandEnv& env, const json::Value& args, BridgeReply& reply) {
  const json::Value* key = args.find("key");
  if (!key || !key->is_string()) return reply.reject("set_setting needs `key` as text");
  const json::Value* value = args.find("value");
  if (!value || !value->is_bool()) return reply.reject("set_setting needs `value` as a boolean");
  const std::string_view name = key->as_string();
  const bool on = value->as_bool();
  if (name == "autostart") {
    // The login item is the shell's state, not a member of Settings, so a failure here returns
    // before the save and the menu refresh.
    if (Status s = env.shell.set_autostart(on); !s.ok()) return reply.reject(s.error().message());
  } else if (name == "prevent_sleep") {
    env.core->update_settings([&](Settings& s) { s.prevent_sleep = on; });
  } else if (name == "keep_running_bg") {
    env.core->update_settings([&](Settings& s) { s.keep_running_bg = on; });
  } else {
    return reply.reject("unknown setting");
  }
  save_settings(*env.core);
  // Runs after the change, since the menu reads its check marks back from the settings and the
  // login item; the callback may be empty.
  if (env.refresh_menu) env.refresh_menu();
  reply.resolve("null");
}

}  // namespace

std::optional<std::string> background_unavailable(shell::Shell& shell) {
  const std::optional<std::string> why = shell.tray_unavailable();
  if (!why) return std::nullopt;
  return fmt::format(
      "Off on this desktop: it shows no menu-bar icon ({}), so a hidden window could not be brought back. "
      "Closing the window quits Quorveler and stops its node. (On GNOME, the AppIndicator extension adds "
      "menu-bar icons.)",
      *why);
}

CommandBackends unavailable_backends() {
  CommandBackends b;
  b.check_update = [](const CommandEnv&) {
    // Doubled braces are fmt's escape for literal ones. The two values arrive already quoted by
    // json_string, so the pattern puts no quotes around them.
    return fmt::format(R"({{"status":"unavailable","current":{},"reason":{}}})", json_string(kAppVersion),
                       json_string(kUpdatesNotConfigured));
  };
  b.download_update = [](const CommandEnv&, const std::string&) -> Result<std::string> {
    return fail("{}", kUpdatesNotConfigured);
  };
  b.become_validator = [](const CommandEnv&, BridgeReply reply) {
    reply.reject(std::string(kOnboardingUnavailable));
  };
  b.faucet = [](const CommandEnv&, const std::string&, BridgeReply reply) {
    reply.reject(std::string(kFaucetUnavailable));
  };
  return b;
}

void run_command(const CommandEnv& env, const CommandBackends& backends, const shell::BridgeCall& call,
                 BridgeReply reply) {
  if (!env.core) return reply.reject("the app is still starting");
  // Lives until this call returns, which is long enough because its members are only called here
  // and answer before returning.
  const CommandBackends fallback = unavailable_backends();
  const std::string& c = call.command;
  if (c == "desktop_status") {
    // A failed query of the login item is reported as off, so the page still gets the rest of the
    // status.
    const Result<bool> autostart = env.shell.autostart_enabled();
    reply.resolve(desktop_status_json(*env.core, autostart.ok() && *autostart, background_unavailable(env.shell)));
  } else if (c == "set_setting") {
    set_setting(env, arguments(call.args), reply);
  } else if (c == "restart_node") {
    env.core->supervisor().restart();
    reply.resolve("null");
  } else if (c == "open_data_dir") {
    (void)env.shell.open(env.core->paths().data_dir);
    // The opener's result is dropped, so null does not tell the page that a folder window
    // appeared.
    reply.resolve("null");
  } else if (c == "check_update") {
    reply.resolve((backends.check_update ? backends.check_update : fallback.check_update)(env));
  } else if (c == "download_update") {
    const json::Value args = arguments(call.args);
    const json::Value* name = args.find("name");
    if (!name || !name->is_string()) return reply.reject("download_update needs `name` as text");
    const auto saved = (backends.download_update ? backends.download_update : fallback.download_update)(
        env, std::string(name->as_string()));
    if (saved.ok()) {
      // The path is quoted as a JSON string because resolve takes JSON text, while the failure
      // text below goes out as it is.
      reply.resolve(json_string(*saved));
    } else {
      reply.reject(saved.error().message());
    }
  } else if (c == "become_validator") {
    (backends.become_validator ? backends.become_validator : fallback.become_validator)(env, std::move(reply));
  } else if (c == "faucet") {
    // The string made from the address is a temporary of the backend call, so a backend that
    // carries on after returning must copy it.
    const json::Value args = arguments(call.args);
    const json::Value* address = args.find("address");
    if (!address || !address->is_string() || !plain_address(address->as_string()))
      return reply.reject("faucet needs `address` as an address");
    (backends.faucet ? backends.faucet : fallback.faucet)(env, std::string(address->as_string()), std::move(reply));
  } else {
    reply.reject(fmt::format("command {} not found", c));
  }
}

}  // namespace qvl::desktop
