/*
 * Implements the locked reads and writes of the app's shared state, and the desktop_status record
 * built from them. Getters return copies, or for the profile a shared pointer, so callers work on
 * them after the lock is gone. save_settings writes a copy of the settings to disk, and
 * desktop_status gathers the parts through the same getters.
 */
#include "desktop/src/main/core.h"

#include <fmt/format.h>

#include "desktop/src/main/platform.h"
#include "desktop/src/node/json_files.h"

namespace qvl::desktop {

// The supervisor's paths come from the member paths_, as the parameter has been moved from by
// then. This relies on paths_ being declared before supervisor_, because members are initialised
// in declaration order.
Core::Core(DataPaths paths, Settings settings, files::UniqueFd instance_lock, std::string machine_lock,
           const Clock& clock)
    : paths_(std::move(paths)),
      machine_lock_(std::move(machine_lock)),
      instance_lock_(std::move(instance_lock)),
      settings_(settings),
      supervisor_(supervisor_paths(paths_), clock) {}

Settings Core::settings() const {
  std::lock_guard lock(settings_mu_);
  return settings_;
}

std::shared_ptr<const Profile> Core::profile() const {
  std::lock_guard lock(profile_mu_);
  return profile_;
}

void Core::set_profile(Profile profile) {
  // Allocated before the lock is taken. A reader that holds the earlier pointer keeps that profile
  // unchanged and alive.
  auto shared = std::make_shared<const Profile>(std::move(profile));
  std::lock_guard lock(profile_mu_);
  profile_ = std::move(shared);
}

std::string Core::api_base() const { return fmt::format("http://127.0.0.1:{}", api_port()); }

StatusRecord Core::status() const {
  std::lock_guard lock(status_mu_);
  return status_;
}

void Core::hold_validator_lock(files::UniqueFd lock) {
  std::lock_guard guard(validator_lock_mu_);
  validator_lock_ = std::move(lock);
}

void Core::release_validator_lock() {
  std::lock_guard guard(validator_lock_mu_);
  (void)validator_lock_.close();
}

// An open descriptor stands for the held lock; the lock itself is not asked.
bool Core::holds_validator_lock() const {
  std::lock_guard guard(validator_lock_mu_);
  return validator_lock_.valid();
}

EarnProgress Core::earn() const {
  std::lock_guard lock(earn_mu_);
  return earn_;
}

void save_settings(const Core& core) {
  const Settings s = core.settings();
  std::lock_guard lock(core.settings_file_mu_);
  (void)write_json_atomic(core.paths().settings_file, json::to_value(s));
}

// The parts are not one snapshot: a change between two of the copies can show in the later part
// and not in the earlier one.
DesktopStatus desktop_status(const Core& core, bool autostart, std::optional<std::string> background_unavailable) {
  DesktopStatus d;
  d.status = core.status();
  d.earn = core.earn();
  d.settings = core.settings();
  d.autostart = autostart;
  d.background_unavailable = std::move(background_unavailable);
  d.data_dir = core.paths().data_dir;
  d.log_file = core.paths().node_log;
  d.machine_lock = core.machine_lock();
  d.version = std::string(kAppVersion);
  return d;
}

std::string desktop_status_json(const Core& core, bool autostart,
                                std::optional<std::string> background_unavailable) {
  return json::to_text(desktop_status(core, autostart, std::move(background_unavailable)));
}

}  // namespace qvl::desktop
