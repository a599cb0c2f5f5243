/*
 * Reads and replaces whole files for the tools, with the size limit, parent folders and permission
 * bits settled here and the actual input and output left to util/file.h.
 */
#include "tools/files.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "util/file.h"

namespace qvl::tools {

Result<std::string> read_text(const std::string& path) {
  return files::read_file<std::string>(path, kMaxInputFileBytes);
}

Status make_parent_dirs(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return files::os_failure(ec.value());
  return {};
}

Status write_plain(const std::string& path, std::string_view data) {
  QVL_TRY(make_parent_dirs(path));
  // A new file gets 0666 before the mask; a replaced one keeps its bits.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With a mask of 022 a new file gets 0644.
  mode_t mode = 0666 & ~mask;
  struct stat st {};
  // Masking with 07777 drops the file-type bits that st_mode also carries.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  return files::replace_file(path, as_bytes(data), mode);
}

}  // namespace qvl::tools
