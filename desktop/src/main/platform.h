// Platform: what the desktop app takes from the operating system, behind
// one small interface that a test replaces piece by piece.
//
// On Linux, in place of the macOS facilities the app was designed for:
//   - the per-user app-data folder: $XDG_DATA_HOME/<app identifier>, or
//     ~/.local/share/<app identifier> when XDG_DATA_HOME is unset, empty or
//     not an absolute path (the XDG base-directory rule);
//   - the machine directory of the validator lock: QUORVELER_MACHINE_DIR
//     when set, else the same rule with "Quorveler" (and "." in place of a
//     missing home directory);
//   - the app's resource folder: share/quorveler-desktop beside the bin/
//     folder of the app's own executable, in the build tree (whose desktop/
//     folder is laid out so) and in an installed tree alike;
//   - the name of a process (what `ps -p <pid> -o comm=` prints): read from
//     /proc/<pid>/comm, no program looked up;
//   - the sleep assertion: systemd-logind's inhibitor (sleep_guard.h).
// Environment variables that are unset, or not valid UTF-8, count as unset;
// an empty value counts as set.
//
// SystemPlatform is the real one; its members may be overridden. Safe to
// share between threads, except that warn() writes to standard error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/main/sleep_guard.h"
#include "desktop/src/node/clock.h"
#include "util/result.h"

namespace qvl::desktop {

// Names the app-data folder; the window shell's app context carries the same.
inline constexpr std::string_view kAppIdentifier = "org.quorveler.desktop";
inline constexpr std::string_view kMachineDirName = "Quorveler";
inline constexpr std::string_view kAppVersion = "0.1.0";

class Platform {
 public:
  virtual ~Platform() = default;
  virtual std::optional<std::string> env(std::string_view name) const = 0;
  // The path of the running program, none when it cannot be found.
  virtual std::optional<std::string> executable_path() const = 0;
  // The command name of process `pid`, none when there is no such process.
  virtual std::optional<std::string> process_name(uint32_t pid) const = 0;
  virtual SleepGuard& sleep_guard() = 0;
  virtual const Clock& clock() const = 0;
  // "warning: {message}" and a line feed on standard error.
  virtual void warn(std::string_view message) = 0;
};

class SystemPlatform : public Platform {
 public:
  SystemPlatform();
  std::optional<std::string> env(std::string_view name) const override;
  std::optional<std::string> executable_path() const override;
  std::optional<std::string> process_name(uint32_t pid) const override;
  SleepGuard& sleep_guard() override { return *sleep_; }
  const Clock& clock() const override { return SystemClock::instance(); }
  void warn(std::string_view message) override;

 private:
  std::unique_ptr<SleepGuard> sleep_;
};

// The per-user app-data folder; fails with a message beginning "app data
// dir" when the environment names no home.
Result<std::string> app_data_folder(const Platform& p);

// The folder of validator.lock.
std::string machine_dir(const Platform& p);

// <folder of the executable>/../share/quorveler-desktop, when that folder
// exists.
Result<std::string> resource_dir(const Platform& p);

}  // namespace qvl::desktop
