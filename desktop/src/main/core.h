// Core: the shared state of the running app, built once by the set-up step
// and shared (by reference count) with the status thread, the page
// commands, the menu and onboarding until the process ends.
//
// Each part has a lock of its own, held only to copy or write that part;
// none is held across a sleep, an HTTP request or a child process, and no
// two are held together. The API port is an atomic value, written once by
// the set-up step and read without a lock.
//
//   paths          fixed after creation
//   settings       Settings (settings lock)
//   profile        the network profile, none until the node is set up
//   api port       9555 until the set-up step chose one
//   instance lock  the open instance.lock, never closed before the end
//   supervisor     NodeSupervisor (its own locks)
//   status         StatusRecord (status lock)
//   validator lock the open, locked validator.lock, or none
//   earn           EarnProgress (progress lock)
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/src/main/data_dir.h"
#include "desktop/src/main/settings.h"
#include "desktop/src/main/status.h"
#include "desktop/src/node/profile.h"
#include "desktop/src/node/supervisor.h"
#include "util/file.h"

namespace qvl::desktop {

class Core {
 public:
  // `clock` must outlive the Core.
  Core(DataPaths paths, Settings settings, files::UniqueFd instance_lock, std::string machine_lock,
       const Clock& clock);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  const DataPaths& paths() const { return paths_; }
  // <machine directory>/validator.lock.
  const std::string& machine_lock() const { return machine_lock_; }

  Settings settings() const;
  // Changes the settings under their lock; `f` must not block.
  template <typename F>
  void update_settings(F&& f) {
    std::lock_guard lock(settings_mu_);
    f(settings_);
  }

  std::shared_ptr<const Profile> profile() const;
  void set_profile(Profile profile);

  uint16_t api_port() const { return api_port_.load(); }
  void set_api_port(uint16_t port) { api_port_.store(port); }
  // "http://127.0.0.1:{api port}".
  std::string api_base() const;

  NodeSupervisor& supervisor() { return supervisor_; }
  const NodeSupervisor& supervisor() const { return supervisor_; }

  StatusRecord status() const;
  template <typename F>
  void update_status(F&& f) {
    std::lock_guard lock(status_mu_);
    f(status_);
  }

  // Keeps `lock` as this app's validator lock, closing the one held before.
  void hold_validator_lock(files::UniqueFd lock);
  // Closes the held validator lock, if any.
  void release_validator_lock();
  bool holds_validator_lock() const;

  EarnProgress earn() const;
  template <typename F>
  void update_earn(F&& f) {
    std::lock_guard lock(earn_mu_);
    f(earn_);
  }

 private:
  friend void save_settings(const Core& core);

  const DataPaths paths_;
  const std::string machine_lock_;
  const files::UniqueFd instance_lock_;

  mutable std::mutex settings_mu_;
  Settings settings_;
  // Serialises the writes of settings.json, which share one temporary file.
  mutable std::mutex settings_file_mu_;

  mutable std::mutex profile_mu_;
  std::shared_ptr<const Profile> profile_;

  std::atomic<uint16_t> api_port_{kDefaultRpcPort};

  NodeSupervisor supervisor_;

  mutable std::mutex status_mu_;
  StatusRecord status_;

  mutable std::mutex validator_lock_mu_;
  files::UniqueFd validator_lock_;

  mutable std::mutex earn_mu_;
  EarnProgress earn_;
};

// Writes the three settings in use to settings.json; a failure is ignored.
void save_settings(const Core& core);

// The desktop_status answer: each part copied under its own lock, one after
// the other; `autostart` as the start-at-login facility reports it.
DesktopStatus desktop_status(const Core& core, bool autostart,
                             std::optional<std::string> background_unavailable = std::nullopt);
// Its compact JSON text.
std::string desktop_status_json(const Core& core, bool autostart,
                                std::optional<std::string> background_unavailable = std::nullopt);

}  // namespace qvl::desktop
