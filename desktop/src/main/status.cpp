/*
 * Turns node values and the status record into display text, with the first condition that applies
 * choosing the line.
 */
#include "desktop/src/main/status.h"

#include <fmt/format.h>

namespace qvl::desktop {

std::string json_text(const json::Value& object, std::string_view name) {
  const json::Value* v = object.find(name);
  if (!v || v->is_null()) return "0";
  if (v->is_string()) return std::string(v->as_string());
  return json::write(*v);
}

std::string status_line(const StatusRecord& s) {
  if (s.phase != "running") return fmt::format("Node: {}", s.phase);
  if (!s.api_ok) return "Node: starting\u2026";
  // Tested before the sync state, so a node that reaches no peer is not shown as in sync, even
  // when synced is set.
  if (s.no_peer_reachable) return fmt::format("Node: No peer reachable \u00b7 height {}", s.height);
  const std::string sync =
      s.synced ? std::string("in sync")
               : fmt::format("syncing {}/{}", s.height,
                             s.network_height ? std::to_string(*s.network_height) : std::string("?"));
  return fmt::format("Node: {} \u00b7 height {} \u00b7 {} peer{}", sync, s.height, s.peers, s.peers == 1 ? "" : "s");
}

}  // namespace qvl::desktop
