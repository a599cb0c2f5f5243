// prepare_node: the node's files made ready at every start, before the node
// runs. In this order, the first failure ending it (its text becomes the
// status's `setup_error` and the node is not started):
//
//   1. the data directory is created again ("cannot create {}: {}");
//   2. its logs/ folder is created (a failure is ignored);
//   3. the profile: the source (QUORVELER_PROFILE, else the resource
//      network/testnet.json) is installed over network/network.json unless
//      an installed copy with the same or a higher profile_version is kept;
//      with QUORVELER_PROFILE set the source always wins ("network profile
//      missing: {source}" when neither is usable);
//   4. network/genesis.json is written from the profile;
//   5. a node directory initialised for another genesis hash is retired to
//      node-<first 12 characters of that hash> (node-old when it has none
//      fit for a name; node-<prefix>-2, -3, ... when the name is taken);
//   6. a node.json that is not a JSON object (cut short by a power cut or a
//      full disk, overwritten) is set aside as node/node.json.damaged
//      (node.json.damaged-2, -3, ... when taken), so that the next step
//      writes a new one: the app wrote it, and a change made to it by hand
//      stays in the damaged copy; PreparedNode::repaired says so;
//   7. init-node runs when node/node.json is missing, and the genesis hash
//      is recorded in node/.network-genesis-hash;
//   8. node.json gets the ports, peers, origins and checkpoint
//      (patch_node_config).
#pragma once

#include <optional>
#include <string>

#include "desktop/src/main/data_dir.h"
#include "desktop/src/main/platform.h"
#include "desktop/src/node/node_config.h"
#include "desktop/src/node/profile.h"
#include "util/result.h"

namespace qvl::desktop {

struct PreparedNode {
  Profile profile;
  NodePorts ports;
  std::optional<std::string> repaired;  // what step 6 did, for the status and standard error
};

// Step 6: the text that says where the damaged node.json went; none when
// node.json is missing or a JSON object (or null, which patching turns into
// one). Fails when it cannot be moved aside.
Result<std::optional<std::string>> set_aside_damaged_config(const DataPaths& paths);

// Steps 3: the profile in use, installing the source when it should be.
Result<Profile> install_profile(const DataPaths& paths, const std::string& source, bool source_from_env);

// Step 5: moves the node directory aside when its recorded genesis hash is
// not `genesis_hash`.
Status retire_other_network(const DataPaths& paths, const std::string& genesis_hash);

// The name a retired node directory gets: "node-" and the first 12 bytes of
// the recorded hash when it has that many, they end on a character boundary
// and hold no '/' or NUL; else "node-old".
std::string retired_name(std::string_view recorded_hash);

Result<PreparedNode> prepare_node(const DataPaths& paths, const std::string& profile_source, const Platform& p);

}  // namespace qvl::desktop
