/*
 * Edits node.json in one cycle: load it into memory, change selected members, then replace the
 * file. A file that cannot be used ends the cycle before anything is written. The port choice
 * depends on the old `listen` and `rpc`, so both are parsed before the edits overwrite them, and
 * the API port is chosen second because it must avoid the peer port. The caller gets the ports
 * only once the file holds them.
 */
#include "desktop/src/node/node_config.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "desktop/src/node/json_files.h"

namespace qvl::desktop {
namespace {

constexpr std::string_view kUnreadable = "node.json is unreadable";
constexpr uint64_t kValidatorRetainDays = 22;

std::string config_path(const std::string& node_dir) { return node_dir + "/node.json"; }

Result<json::Value> read_config(const std::string& node_dir) {
  std::optional<json::Value> cfg = read_json_file(config_path(node_dir));
  if (!cfg) return Error(std::string(kUnreadable));
  if (cfg->is_null()) return json::Value::object();
  if (!cfg->is_object()) return Error(std::string(kUnreadable));
  return std::move(*cfg);
}

// Sets the member `name` to `value` where it stands, or adds it; a name that
// the file held more than once is left once, so the node, which refuses a
// repeated member, can read the file.
void set_member(json::Value& object, std::string_view name, json::Value value) {
  bool placed = false;
  bool repeated = false;
  for (json::Value::Member& m : object.as_object()) {
    if (m.name != name) continue;
    if (placed) {
      repeated = true;
      continue;
    }
    // Only the first match takes the value: it is moved from here and could not be given out
    // twice.
    m.value = std::move(value);
    placed = true;
  }
  if (!placed) {
    object.add(json::Text(name), std::move(value));
    return;
  }
  if (!repeated) return;
  // The list is rebuilt from the first member called `name` and all the others, in their order:
  // peers, rpc, peers becomes peers, rpc. Pointers into the old object are invalid afterwards.
  std::vector<json::Value::Member> kept;
  bool seen = false;
  for (json::Value::Member& m : object.as_object()) {
    if (m.name == name) {
      if (seen) continue;
      seen = true;
    }
    kept.push_back(std::move(m));
  }
  object = json::Value(std::move(kept));
}

std::optional<std::string_view> text_member(const json::Value& object, std::string_view name) {
  const json::Value* v = object.find(name);
  if (!v || !v->is_string()) return std::nullopt;
  // The result is a view, not a copy, so it must be used before the object is changed.
  return v->as_string();
}

// A port from node.json worth keeping: not 0 (the system's choice, which the
// app could not know), not reserved, and free.
bool keep_port(std::optional<uint16_t> port, std::string_view host) {
  // The order matters: the port is tested for presence before it is read, and the socket test, the
  // costly one, runs last.
  return port && *port != 0 && !is_reserved_port(*port) && port_is_free(host, *port);
}

}  // namespace

Result<NodePorts> patch_node_config(const std::string& node_dir, const Profile& profile) {
  QVL_ASSIGN(json::Value cfg, read_config(node_dir));
  const std::optional<uint16_t> listen = addr_port(text_member(cfg, "listen"));
  const std::optional<uint16_t> rpc = addr_port(text_member(cfg, "rpc"));
  NodePorts ports;
  ports.p2p = keep_port(listen, kP2pHost) ? *listen : find_free_port(kP2pHost, profile.default_p2p_port, 0);
  // The peer port's test listener is already closed, so the same number would test free again;
  // hence the explicit comparison. With both members at port 9000 and that port free, the peer
  // side keeps it and the API search skips it.
  ports.api = rpc != ports.p2p && keep_port(rpc, kRpcHost)
                  ? *rpc
                  : find_free_port(kRpcHost, profile.default_rpc_port, ports.p2p);

  set_member(cfg, "listen", json::Value(fmt::format("{}:{}", kP2pHost, ports.p2p)));
  set_member(cfg, "rpc", json::Value(fmt::format("{}:{}", kRpcHost, ports.api)));
  json::Value peers = json::Value::array();
  for (const std::string& p : profile.seed_peers) peers.push(json::Value(p));
  set_member(cfg, "peers", std::move(peers));
  json::Value origins = json::Value::array();
  for (std::string_view o : kAllowedOrigins) origins.push(json::Value(o));
  set_member(cfg, "cors_origins", std::move(origins));
  // When the profile has no checkpoint, one already in the file stays.
  if (profile.trusted_checkpoint) set_member(cfg, "trusted_checkpoint", *profile.trusted_checkpoint);
  QVL_TRY(write_json_atomic(config_path(node_dir), cfg));
  return ports;
}

Status set_validator_key(const std::string& node_dir, bool on) {
  QVL_ASSIGN(json::Value cfg, read_config(node_dir));
  if (on) {
    set_member(cfg, "validator_key", json::Value(kValidatorKeyFile));
    // Looked up after the edit above, which may rebuild the object and would leave an earlier
    // pointer dangling.
    const json::Value* days = cfg.find("retain_days");
    if (days && days->is_number()) {
      const std::optional<uint64_t> n = days->as_u64();
      // So 7 becomes 22, while 0, 22 and 30 stay as they are, and a missing member is not added.
      if (n && *n >= 1 && *n < kValidatorRetainDays) set_member(cfg, "retain_days", json::Value(kValidatorRetainDays));
    }
  } else {
    set_member(cfg, "validator_key", json::Value());
  }
  return write_json_atomic(config_path(node_dir), cfg);
}

}  // namespace qvl::desktop
