// node.json as the app changes it: the ports, the peers, the origins allowed
// to call the node's API, the trusted checkpoint and the validator key.
//
// The node program's init-node writes node.json once; at every start the app
// rewrites a few of its members (patch_node_config) and turns the validator
// key on or off (set_validator_key). Every other member keeps its value.
// Both read the file with read_json_file and write it with
// write_json_atomic, so a rewritten node.json lists its members sorted by
// name at every level. A file that is missing, not JSON, or whose top level
// is not an object (a list, a number) fails with "node.json is unreadable";
// a top level of null becomes an object of the members written here.
//
// No lock guards node.json: the callers (set-up on the main thread, then
// onboarding) never run at the same time.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/src/node/profile.h"
#include "util/result.h"

namespace qvl::desktop {

// The origins from which the window shell serves the app's own pages (its
// custom scheme, then its local asset host over http and https); they must
// stay in step with the shell.
inline constexpr std::string_view kAppSchemeOrigin = "quorveler://localhost";
inline constexpr std::string_view kAppHttpOrigin = "http://quorveler.localhost";
inline constexpr std::string_view kAppHttpsOrigin = "https://quorveler.localhost";

// `cors_origins` of node.json, in this order.
inline constexpr std::array<std::string_view, 5> kAllowedOrigins = {
    kAppSchemeOrigin, kAppHttpOrigin, kAppHttpsOrigin, "http://localhost", "http://127.0.0.1"};

// The value of `validator_key` when validating is on: the key file beside
// node.json.
inline constexpr std::string_view kValidatorKeyFile = "validator.key.json";

struct NodePorts {
  uint16_t p2p = 0;
  uint16_t api = 0;
  bool operator==(const NodePorts&) const = default;
};

// Chooses the two ports and writes `listen` ("0.0.0.0:{p2p}"), `rpc`
// ("127.0.0.1:{api}"), `peers` (the profile's seed peers), `cors_origins`
// and, when the profile has one, `trusted_checkpoint` into
// <node_dir>/node.json. A port already in node.json is kept when it is not
// 0, not reserved and free (the API port also when it differs from the peer
// port); otherwise the search runs from the profile's default port.
Result<NodePorts> patch_node_config(const std::string& node_dir, const Profile& profile);

// On: `validator_key` = "validator.key.json", and a `retain_days` of 1 to
// 21 (an integer without fraction or exponent) becomes 22, the days of
// blocks a validator keeps for evidence. Off: `validator_key` = null,
// `retain_days` untouched.
Status set_validator_key(const std::string& node_dir, bool on);

}  // namespace qvl::desktop
