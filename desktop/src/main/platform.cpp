/*
 * Reads the environment, /proc and the executable's location, and derives the app's folders from
 * them. The folder functions take a Platform and ask only through it, so another implementation
 * can supply the answers.
 */
#include "desktop/src/main/platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "desktop/src/node/text.h"
#include "json/scan.h"
#include "util/file.h"

namespace qvl::desktop {
namespace {

// $XDG_DATA_HOME when it is an absolute path, else <home>/.local/share.
std::optional<std::string> data_home(const Platform& p) {
  // A relative or empty XDG_DATA_HOME is passed over and HOME is tried next.
  if (auto xdg = p.env("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') return *xdg;
  if (auto home = p.env("HOME"); home && !home->empty()) return *home + "/.local/share";
  return std::nullopt;
}

}  // namespace

SystemPlatform::SystemPlatform() : sleep_(make_logind_sleep_guard()) {}

std::optional<std::string> SystemPlatform::env(std::string_view name) const {
  const char* v = std::getenv(std::string(name).c_str());
  // A value that is not valid UTF-8 counts as unset, so callers fall back to their defaults.
  if (!v || !json::scan::valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> SystemPlatform::executable_path() const {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return std::nullopt;
  return self.string();
}

std::optional<std::string> SystemPlatform::process_name(uint32_t pid) const {
  // The kernel ends comm with a line feed, hence the trim, and cuts names to 15 characters;
  // "quorveler-node" has 14 and fits.
  auto comm = files::read_file<std::string>(fmt::format("/proc/{}/comm", pid), 4096);
  if (!comm.ok()) return std::nullopt;
  return std::string(trim(*comm));
}

void SystemPlatform::warn(std::string_view message) {
  // A string_view need not end in a zero byte, so its length is passed as the precision.
  std::fprintf(stderr, "warning: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
}

Result<std::string> app_data_folder(const Platform& p) {
  const std::optional<std::string> home = data_home(p);
  if (!home) return fail("app data dir: neither XDG_DATA_HOME nor HOME names a folder");
  return fmt::format("{}/{}", *home, kAppIdentifier);
}

std::string machine_dir(const Platform& p) {
  if (auto dir = p.env("QUORVELER_MACHINE_DIR")) return *dir;
  // Without a data home this falls back to a path relative to the working directory, where
  // app_data_folder fails instead.
  return fmt::format("{}/{}", data_home(p).value_or("./.local/share"), kMachineDirName);
}

Result<std::string> resource_dir(const Platform& p) {
  const std::optional<std::string> exe = p.executable_path();
  if (!exe) return fail("cannot find the app's own executable, so not its resource folder");
  // An executable at /opt/q/bin/app gives /opt/q/share/quorveler-desktop.
  const std::filesystem::path dir =
      std::filesystem::path(*exe).parent_path().parent_path() / "share" / "quorveler-desktop";
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return fail("the app's resource folder {} is missing", dir.string());
  return dir.string();
}

}  // namespace qvl::desktop
