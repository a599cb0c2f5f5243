// The app's view of its node as the pages and the menu see it: the status
// record that the status thread keeps, the progress of validator onboarding,
// and `desktop_status`, the compact JSON answer the overlay polls every two
// seconds.
//
// DesktopStatus, members in this order (null members are written as null,
// never left out):
//   status        StatusRecord (below)
//   earn          {running, done, error, steps}
//   settings      {keep_running_bg, prevent_sleep, validator_enabled}
//   autostart     whether start at login is on
//   background_unavailable  null while "Keep running in background" works;
//                 else why it is off: the desktop shows no menu-bar icon,
//                 so closing the window quits the app (and stops the node)
//   data_dir, log_file, machine_lock, version ("0.1.0")
//
// Plain values; the records live in Core behind their locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/main/settings.h"
#include "json/json.h"

namespace qvl::desktop {

// The user's validator as the network sees it. Texts are display texts
// (json_text); numbers are 0 when the node's value is not an unsigned
// integer.
struct ValidatorStatus {
  std::string address;
  bool on_chain = false;
  bool active = false;
  bool jailed = false;
  std::string stake;
  uint64_t signed_blocks = 0;
  std::string uptime_pct;
  std::string rewards_earned;
  std::string voting_power_pct;
  uint64_t since_height = 0;
  std::string slashed;
  std::string balance;
  bool operator==(const ValidatorStatus&) const = default;
};

constexpr auto json_codec(ValidatorStatus*) {
  using namespace json;
  using V = ValidatorStatus;
  return record<V>("ValidatorStatus", field("address", &V::address), field("on_chain", &V::on_chain),
                   field("active", &V::active), field("jailed", &V::jailed), field("stake", &V::stake),
                   field("signed_blocks", &V::signed_blocks), field("uptime_pct", &V::uptime_pct),
                   field("rewards_earned", &V::rewards_earned), field("voting_power_pct", &V::voting_power_pct),
                   field("since_height", &V::since_height), field("slashed", &V::slashed),
                   field("balance", &V::balance));
}

// One address the node tried to reach, and why it failed (null when the
// app does not know: a node that does not say).
struct PeerTry {
  std::string address;
  std::optional<std::string> error;
  bool operator==(const PeerTry&) const = default;
};

constexpr auto json_codec(PeerTry*) {
  using namespace json;
  return record<PeerTry>("PeerTry", field("address", &PeerTry::address), field("error", &PeerTry::error));
}

// The node reaches no peer: since when (Unix milliseconds) and what it
// tried. From the node's own `no_peer_reachable` in /status where it gives
// one; else the app's own reading of a node that has shown no peer for
// kNoPeerBound, with the profile's seed peers and no reasons.
struct NoPeerReachable {
  uint64_t since_ms = 0;
  std::vector<PeerTry> tried;
  bool operator==(const NoPeerReachable&) const = default;
};

constexpr auto json_codec(NoPeerReachable*) {
  using namespace json;
  using N = NoPeerReachable;
  return record<N>("NoPeerReachable", field("since_ms", &N::since_ms), field("tried", &N::tried));
}

// What the status thread knows; `setup_error`, `p2p_port`, `lock_problem`
// and `repaired` are set by the set-up step.
struct StatusRecord {
  std::string phase = "starting";  // the supervisor's phase after the first poll
  uint32_t restarts = 0;
  std::optional<std::string> last_exit;
  std::optional<std::string> setup_error;
  std::string api_base;
  uint16_t p2p_port = 0;
  std::string network_name;
  std::string expected_chain_id;
  bool api_ok = false;
  std::optional<std::string> chain_id;
  std::optional<std::string> genesis_hash;
  std::optional<bool> matches;
  uint64_t height = 0;
  std::optional<uint64_t> network_height;
  uint64_t peers = 0;
  bool synced = false;
  std::optional<ValidatorStatus> validator;
  std::optional<std::string> validator_key_address;
  bool validator_enabled = false;
  std::optional<std::string> lock_problem;
  bool sleep_prevented = false;
  // While the node keeps failing to start: its own reason (the supervisor's
  // problem) and what to do about it. Null while it runs and answers.
  std::optional<std::string> node_error;
  std::optional<std::string> repair_hint;
  // What the set-up step repaired by itself (a node.json that was not JSON,
  // set aside as node.json.damaged), so that it is never done silently.
  std::optional<std::string> repaired;
  // Null while the node has a peer, has not said it reaches none and has
  // shown no peer for less than kNoPeerBound, or does not answer.
  std::optional<NoPeerReachable> no_peer_reachable;
  bool operator==(const StatusRecord&) const = default;
};

constexpr auto json_codec(StatusRecord*) {
  using namespace json;
  using S = StatusRecord;
  return record<S>(
      "StatusRecord", field("phase", &S::phase), field("restarts", &S::restarts), field("last_exit", &S::last_exit),
      field("setup_error", &S::setup_error), field("api_base", &S::api_base), field("p2p_port", &S::p2p_port),
      field("network_name", &S::network_name), field("expected_chain_id", &S::expected_chain_id),
      field("api_ok", &S::api_ok), field("chain_id", &S::chain_id), field("genesis_hash", &S::genesis_hash),
      field("matches", &S::matches), field("height", &S::height), field("network_height", &S::network_height),
      field("peers", &S::peers), field("synced", &S::synced), field("validator", &S::validator),
      field("validator_key_address", &S::validator_key_address),
      field("validator_enabled", &S::validator_enabled), field("lock_problem", &S::lock_problem),
      field("sleep_prevented", &S::sleep_prevented), field("node_error", &S::node_error),
      field("repair_hint", &S::repair_hint), field("repaired", &S::repaired),
      field("no_peer_reachable", &S::no_peer_reachable));
}

// Validator onboarding's progress, shown by the overlay's Earn screen.
struct EarnProgress {
  bool running = false;
  bool done = false;
  std::optional<std::string> error;
  std::vector<std::string> steps;
  bool operator==(const EarnProgress&) const = default;
};

constexpr auto json_codec(EarnProgress*) {
  using namespace json;
  using E = EarnProgress;
  return record<E>("EarnProgress", field("running", &E::running), field("done", &E::done),
                   field("error", &E::error), field("steps", &E::steps));
}

struct DesktopStatus {
  StatusRecord status;
  EarnProgress earn;
  Settings settings;
  bool autostart = false;
  std::optional<std::string> background_unavailable;
  std::string data_dir;
  std::string log_file;
  std::string machine_lock;
  std::string version;
};

constexpr auto json_codec(DesktopStatus*) {
  using namespace json;
  using D = DesktopStatus;
  return record<D>("DesktopStatus", field("status", &D::status), field("earn", &D::earn),
                   field("settings", &D::settings), field("autostart", &D::autostart),
                   field("background_unavailable", &D::background_unavailable),
                   field("data_dir", &D::data_dir), field("log_file", &D::log_file),
                   field("machine_lock", &D::machine_lock), field("version", &D::version));
}

// The display text of member `name` of `object`: "0" when absent or null,
// a text as it stands, anything else as compact JSON (5, true, [1,2]).
std::string json_text(const json::Value& object, std::string_view name);

// The menu-bar status line: "Node: {phase}" unless running; "Node:
// starting…" while the API does not answer; "Node: No peer reachable ·
// height 0" while it reaches no peer; else "Node: in sync · height 100 · 2
// peers" or "Node: syncing 100/104 · height 100 · 1 peer" ("?" for an
// unknown network height).
std::string status_line(const StatusRecord& s);

}  // namespace qvl::desktop
