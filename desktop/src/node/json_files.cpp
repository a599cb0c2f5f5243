/*
 * Maps between JSON files and values: reading reduces each failure to an empty result, while
 * writing goes through folders, text, temporary file, flush, close and rename in that order and
 * stops at the first step that fails.
 */
#include "desktop/src/node/json_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "json/json.h"
#include "util/file.h"

namespace qvl::desktop {

std::optional<json::Value> read_json_file(const std::string& path) {
  auto text = files::read_file<std::string>(path, kMaxJsonFileBytes);
  if (!text.ok()) return std::nullopt;
  auto value = json::parse(*text);
  if (!value.ok()) return std::nullopt;
  return std::move(*value);
}

std::string sorted_pretty(const json::Value& value) { return json::write_sorted(value, json::Layout::pretty); }

std::string temporary_path(const std::string& path) {
  // Staying in the target's folder keeps both names on one file system, which rename needs to
  // replace the target in one step.
  return std::filesystem::path(path).replace_extension("json.tmp").string();
}

Status create_dirs(const std::string& dir) {
  // A bare name such as a.json has an empty parent path, so there is no folder to create.
  if (dir.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error(files::os_error(ec.value()), ErrorCode::io);
  return {};
}

Status write_json_atomic(const std::string& path, const json::Value& value) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  QVL_TRY(create_dirs(parent));
  const std::string text = sorted_pretty(value);
  const std::string temp = temporary_path(path);
  files::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return files::os_failure(errno);
  QVL_TRY(files::write_all(fd.get(), as_bytes(text)));
  // Flushed before the rename: without it a power cut soon after can leave
  // the target renamed onto a file whose data never reached the device.
  if (::fsync(fd.get()) != 0) return files::os_failure(errno);
  // Closed by hand because close can still report a failed write, which a destructor could not
  // pass on; the old target is then untouched.
  QVL_TRY(fd.close());
  if (::rename(temp.c_str(), path.c_str()) != 0) return files::os_failure(errno);
  return {};
}

}  // namespace qvl::desktop
