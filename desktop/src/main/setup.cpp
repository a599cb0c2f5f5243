/*
 * Takes the app from its environment to a running node. setup_core claims the data directory with
 * the instance lock before it reads settings, stops a leftover node or changes the node's files.
 * Failures up to the choice of the profile source return a SetupFailure, while a failed
 * prepare_node still returns the Core with the reason in its status. On success start_node
 * publishes the results in Core and starts the supervisor last.
 */
#include "desktop/src/main/setup.h"

#include <sys/stat.h>

#include "desktop/src/main/validator_lock.h"
#include "desktop/src/node/json_files.h"
#include "desktop/src/node/node_config.h"

namespace qvl::desktop {
namespace {

SetupFailure fatal(std::string message) { return SetupFailure{false, std::move(message)}; }

}  // namespace

Result<std::shared_ptr<Core>, SetupFailure> setup_core(Platform& p,
                                                       const std::function<void(const DataPaths&)>& on_locked) {
  auto data_dir = choose_data_dir(p);
  if (!data_dir.ok()) return fatal(data_dir.error().message());
  if (Status s = create_dirs(*data_dir); !s.ok()) return fatal(s.error().message());
  if (Status s = ensure_private_dir(*data_dir); !s.ok()) p.warn(s.error().message());

  DataPaths paths = derive_paths(*data_dir, choose_node_program(p));

  auto instance_lock = take_instance_lock(paths.data_dir);
  if (!instance_lock.ok()) {
    const Error& e = instance_lock.error();
    return SetupFailure{e.code() == ErrorCode::exists, e.message()};
  }
  if (on_locked) on_locked(paths);

  Settings settings = read_settings(paths.settings_file);
  // The instance lock moves into Core, as a local one would be given up when this function
  // returns.
  auto core = std::make_shared<Core>(paths, settings, std::move(*instance_lock), machine_lock_path(p), p.clock());
  save_settings(*core);

  std::string profile_source;
  if (auto env = p.env("QUORVELER_PROFILE")) {
    profile_source = *env;
  } else {
    auto resources = resource_dir(p);
    if (!resources.ok()) return fatal(resources.error().message());
    profile_source = *resources + "/network/testnet.json";
  }

  // The old node has to be gone before its log is rotated and before prepare_node may rename the
  // directory it works in.
  stop_leftover_node(paths.data_dir, p);
  rotate_node_log(paths);

  auto prepared = prepare_node(paths, profile_source, p);
  if (!prepared.ok()) {
    core->update_status([&](StatusRecord& s) { s.setup_error = prepared.error().message(); });
    return core;
  }
  if (prepared->repaired) {
    p.warn(*prepared->repaired);
    core->update_status([&](StatusRecord& s) { s.repaired = prepared->repaired; });
  }
  start_node(*core, std::move(*prepared), p);
  return core;
}

void start_node(Core& core, PreparedNode prepared, const Platform& p) {
  core.set_api_port(prepared.ports.api);
  core.update_status([&](StatusRecord& s) { s.p2p_port = prepared.ports.p2p; });
  core.set_profile(std::move(prepared.profile));

  const bool enabled = core.settings().validator_enabled;
  const std::string key_file = core.paths().node_dir + "/validator.key.json";
  struct stat st {};
  bool validating = false;
  // Validating needs the setting, an existing key file and the machine-wide lock; if one is
  // missing, the node still starts, but without the key.
  if (enabled && ::stat(key_file.c_str(), &st) == 0) {
    auto lock = lock_at_start(key_address(core.supervisor(), key_file), core.machine_lock(),
                              lock_owner(core.paths(), p));
    if (lock.ok()) {
      core.hold_validator_lock(std::move(*lock));
      validating = true;
    } else {
      core.update_status([&](StatusRecord& s) { s.lock_problem = lock.error().message(); });
    }
  }
  (void)set_validator_key(core.paths().node_dir, validating);
  // Comes after set_validator_key, which is called with false as well, so the decision is in place
  // before the node runs.
  core.supervisor().start();
}

}  // namespace qvl::desktop
