/*
 * Makes the node's directory ready to start from, keeping its state on disk and not in memory.
 * prepare_node drives the other functions in a fixed order: the profile gives the genesis hash,
 * the hash decides whether the present node directory may stay, and a damaged node.json is looked
 * for after that. Retiring the directory and setting the file aside both leave no node.json at its
 * usual path, and that absence is what makes init-node run. The first error ends the chain and
 * goes to the caller as text.
 */
#include "desktop/src/main/prepare_node.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <system_error>

#include <fmt/format.h>

#include "desktop/src/node/json_files.h"
#include "desktop/src/node/process.h"
#include "desktop/src/node/text.h"
#include "util/file.h"

namespace qvl::desktop {
namespace {

namespace fs = std::filesystem;

constexpr int kRetireNameAttempts = 100;

// Folds a failed read and a failed parse into none, so that install_profile can fall back to the
// other copy instead of stopping.
std::optional<Profile> usable_profile(const std::string& path) {
  auto text = files::read_file<std::string>(path, kMaxJsonFileBytes);
  if (!text.ok()) return std::nullopt;
  auto profile = read_profile(*text);
  if (!profile.ok()) return std::nullopt;
  return std::move(*profile);
}

// The record lies inside the node directory, so it moves along when the directory is renamed and
// can't be mistaken for the record of its successor.
std::string hash_file(const DataPaths& paths) { return paths.node_dir + "/.network-genesis-hash"; }

// A lookup error counts as missing: the retire and damage steps then do nothing and init-node is
// run.
bool node_config_exists(const DataPaths& paths) {
  std::error_code ec;
  return fs::exists(paths.node_dir + "/node.json", ec) && !ec;
}

Status run_init_node(const DataPaths& paths, const Profile& profile) {
  (void)create_dirs(paths.data_dir);
  std::vector<std::string> args = {"init-node", "--dir", paths.node_dir, "--genesis", paths.genesis_file};
  for (const std::string& peer : profile.seed_peers) {
    args.push_back("--peer");
    args.push_back(peer);
  }
  // Two failures are told apart: the program could not be run at all, or it ran and ended badly,
  // in which case its own error output is the message.
  auto ran = run_to_end(paths.node_program, args, "");
  if (!ran.ok()) return fail("cannot run the node program ({}): {}", paths.node_program, ran.error().message());
  if (!ran->succeeded()) return fail("init-node failed: {}", lossy_utf8(ran->err));
  // Written only after init-node has succeeded. A failed write is no error, because
  // retire_other_network leaves a directory without a recorded hash where it is.
  files::UniqueFd fd(::open(hash_file(paths).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.valid()) (void)files::write_all(fd.get(), as_bytes(profile.genesis_hash));
  return {};
}

// Moves something aside to `base`, else `base-2`, `base-3`… up to
// kRetireNameAttempts: `move(target)` gives 0 or an errno, and a taken name
// (EEXIST, ENOTEMPTY) goes on to the next. The name it now has; else the
// failure's text, or that every name is taken.
Result<std::string> move_to_free_name(const std::string& base,
                                      const std::function<int(const std::string&)>& move) {
  for (int n = 1; n <= kRetireNameAttempts; ++n) {
    const std::string target = n == 1 ? base : fmt::format("{}-{}", base, n);
    const int err = move(target);
    if (err == 0) return target;
    // Only a taken name is worth another try; an error such as a missing permission would come
    // back for the next name too.
    if (err != EEXIST && err != ENOTEMPTY) return Error(files::os_error(err));
  }
  return Error(fmt::format("every name up to {}-{} is taken", base, kRetireNameAttempts));
}

}  // namespace

Result<Profile> install_profile(const DataPaths& paths, const std::string& source, bool source_from_env) {
  std::optional<Profile> s = usable_profile(source);
  std::optional<Profile> installed = usable_profile(paths.network_profile);
  if (!s && !installed) return fail("network profile missing: {}", source);
  if (!s) return std::move(*installed);
  // An equal version keeps the installed copy: with 3 installed, a source at 3 changes nothing and
  // a source at 4 is copied over it.
  if (!source_from_env && installed && installed->profile_version >= s->profile_version) {
    return std::move(*installed);
  }
  QVL_TRY(create_dirs(fs::path(paths.network_profile).parent_path().string()));
  std::error_code ec;
  fs::copy_file(source, paths.network_profile, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail("copy network profile: {}", files::os_error(ec.value()));
  // The profile is read back from the installed file, so what is returned is what lies on disk,
  // and a bad copy shows up here as an error.
  QVL_ASSIGN(const std::string text, files::read_file<std::string>(paths.network_profile, kMaxJsonFileBytes));
  return read_profile(text);
}

std::string retired_name(std::string_view recorded) {
  constexpr size_t kPrefix = 12;
  if (recorded.size() >= kPrefix) {
    const std::string_view prefix = recorded.substr(0, kPrefix);
    // A UTF-8 continuation byte has the form 10xxxxxx, so a 13th byte of that form means the cut
    // falls inside a character. With 0xA9 there, 0xA9 & 0xC0 is 0x80 and the result is node-old.
    // The size test comes first because at exactly 12 bytes there is no 13th to read.
    const bool boundary = recorded.size() == kPrefix || (static_cast<unsigned char>(recorded[kPrefix]) & 0xC0) != 0x80;
    if (boundary && prefix.find('/') == std::string_view::npos && prefix.find('\0') == std::string_view::npos) {
      return fmt::format("node-{}", prefix);
    }
  }
  return "node-old";
}

Status retire_other_network(const DataPaths& paths, const std::string& genesis_hash) {
  if (!node_config_exists(paths)) return {};
  auto recorded = files::read_file<std::string>(hash_file(paths), 4096);
  if (!recorded.ok() || recorded->empty()) return {};
  const std::string_view hash = trim(*recorded);
  if (hash == genesis_hash) return {};
  // The folder belongs to another chain. If it cannot be moved aside the
  // app must not go on running the old chain's node as if it were the new
  // one's: a taken name gets a number, any other failure stops the set-up.
  const auto moved =
      move_to_free_name(paths.data_dir + "/" + retired_name(hash), [&](const std::string& target) {
        // rename() refuses a target directory that has entries with EEXIST or ENOTEMPTY, which
        // sends move_to_free_name on to the next number.
        return ::rename(paths.node_dir.c_str(), target.c_str()) == 0 ? 0 : errno;
      });
  if (!moved.ok()) {
    return fail("cannot move {} aside (it belongs to another network): {}", paths.node_dir,
                moved.error().message());
  }
  return {};
}

Result<std::optional<std::string>> set_aside_damaged_config(const DataPaths& paths) {
  if (!node_config_exists(paths)) return std::optional<std::string>();
  const std::string config = paths.node_dir + "/node.json";
  const std::optional<json::Value> cfg = read_json_file(config);
  if (cfg && (cfg->is_object() || cfg->is_null())) return std::optional<std::string>();
  // link() never replaces a name, so an earlier damaged copy stays.
  const auto kept = move_to_free_name(config + ".damaged", [&](const std::string& target) {
    if (::link(config.c_str(), target.c_str()) != 0) return errno;
    // The file has both names until this unlink, so its content is never without one. If the old
    // name can't be removed the new one is taken back, and errno is saved first because the second
    // unlink may change it.
    if (::unlink(config.c_str()) != 0) {
      const int err = errno;
      (void)::unlink(target.c_str());
      return err;
    }
    return 0;
  });
  if (!kept.ok()) return fail("{} is damaged and cannot be set aside: {}", config, kept.error().message());
  return std::optional<std::string>(fmt::format(
      "{} was damaged (not a JSON object); it is kept as {} and a new one was written (copy back any change "
      "you had made to it by hand)",
      config, *kept));
}

Result<PreparedNode> prepare_node(const DataPaths& paths, const std::string& profile_source,
                                  const Platform& p) {
  if (Status s = create_dirs(paths.data_dir); !s.ok()) {
    return fail("cannot create {}: {}", paths.data_dir, s.error().message());
  }
  (void)create_dirs(fs::path(paths.node_log).parent_path().string());
  QVL_ASSIGN(Profile profile, install_profile(paths, profile_source, p.env("QUORVELER_PROFILE").has_value()));
  QVL_TRY(write_json_atomic(paths.genesis_file, profile.genesis));
  // Comes before the damage check, so another network's node.json leaves with its directory,
  // damaged or not, and is not reported as repaired.
  QVL_TRY(retire_other_network(paths, profile.genesis_hash));
  QVL_ASSIGN(std::optional<std::string> repaired, set_aside_damaged_config(paths));
  if (!node_config_exists(paths)) QVL_TRY(run_init_node(paths, profile));
  QVL_ASSIGN(const NodePorts ports, patch_node_config(paths.node_dir, profile));
  return PreparedNode{std::move(profile), ports, std::move(repaired)};
}

}  // namespace qvl::desktop
